// Fuzz target for an admitted controller's text messages. What goes on to the device is one
// ASCII JSON object of a forwarded type that speaks for the controller's own session, with no
// "earlyFrame" unless the controller asked for it; everything else is an ack, a ping or an
// error, never forwarded.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay/controller_text.h"

namespace {

[[noreturn]] void fail(const char* broken, std::string_view text) {
  std::fprintf(stderr, "invariant broken: %s\n%.*s\n", broken, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Kind = orvi::relay::ControllerText::Kind;
  if (size < 1) return 0;
  const bool early_frames = data[0] & 1;
  const std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string session = "c-0123456789abcdef";
  const auto text = orvi::relay::read_controller_text(raw, session, early_frames);
  if (text.kind == Kind::malformed) {
    if (orvi::relay::parse_object(raw)) fail("an object is never malformed", raw);
    return 0;
  }
  if (text.kind != Kind::forward) return 0;

  const std::string wire = orvi::relay::to_wire(text.message);
  for (const char c : wire) {
    if (static_cast<unsigned char>(c) >= 0x80) fail("ASCII on the wire", wire);
  }
  const auto back = orvi::relay::parse_object(wire);
  if (!back) fail("the device gets one JSON object", wire);
  if (orvi::relay::string_field(*back, "sessionId") != session) fail("its own session", wire);
  const std::string type = orvi::relay::string_field(*back, "type");
  if (type != text.type) fail("the type it was sent with", wire);
  if (type != "input" && !type.starts_with("rtc-")) fail("a forwarded type", wire);
  if (!early_frames && back->contains("earlyFrame")) fail("earlyFrame only when asked", wire);
  return 0;
}
