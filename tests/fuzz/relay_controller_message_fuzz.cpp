// Fuzz target for a controller's text messages. The first byte's bit 1 picks its login,
// hello-controller, else an admitted controller's message (bit 0: it asked for early frames).
// A login that goes on to admission names a XXXX-XXXX device with a code of 1 to 64 bytes,
// and is granted only extensions this relay knows, once each. What an admitted controller
// sends on to the device is one ASCII JSON object of a forwarded type that speaks for the
// controller's own session, with no "earlyFrame" unless the controller asked for it;
// everything else is an ack, a ping or an error, never forwarded.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "relay/controller_text.h"
#include "tests/fuzz/fuzz_invariant.h"

namespace {

using orvi::fuzz::fail;

void check_hello(std::string_view raw) {
  using Kind = orvi::relay::ControllerHello::Kind;
  const auto hello = orvi::relay::read_controller_hello(raw);
  if (hello.kind == Kind::not_hello) {
    const auto message = orvi::relay::parse_object(raw);
    if (message && orvi::relay::string_field(*message, "type") == "hello-controller") {
      fail("a hello-controller is read as one", raw);
    }
    return;
  }
  if (hello.kind == Kind::incomplete) return;
  const std::string& id = hello.device_id;
  if (id.size() != 9 || id[4] != '-') fail("a device ID of the XXXX-XXXX form", id);
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i != 4 && !((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) fail("device ID", id);
  }
  if (hello.code.empty() || hello.code.size() > 64) fail("a code of 1 to 64 bytes", raw);
  if (!hello.asked_extensions && !hello.extensions.empty()) fail("a grant only when asked", raw);
  const orvi::relay::Json known[] = {"binary-frames", "early-frame"};
  for (std::size_t i = 0; i < hello.extensions.size(); ++i) {
    const auto& e = hello.extensions[i];
    if (std::find(std::begin(known), std::end(known), e) == std::end(known)) {
      fail("only known extensions", raw);
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (hello.extensions[j] == e) fail("each extension once", raw);
    }
  }
  const auto granted = [&](const char* name) {
    return std::find(hello.extensions.begin(), hello.extensions.end(), name) !=
           hello.extensions.end();
  };
  if (granted("binary-frames") != hello.binary_frames) fail("binary frames as granted", raw);
  if (granted("early-frame") != hello.early_frames) fail("early frames as granted", raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Kind = orvi::relay::ControllerText::Kind;
  if (size < 1) return 0;
  const bool early_frames = data[0] & 1;
  const std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 2) {
    check_hello(raw);
    return 0;
  }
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
