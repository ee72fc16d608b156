// Fuzz target for agent.json: any file content is loaded, repaired and written back; loading
// that output again must give the same configuration and the same file, with a device ID of
// the XXXX-XXXX form and a code of at most eight characters.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "agent/core/config.h"
#include "agent/platform/utf8.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fuzz/fuzz_invariant.h"

namespace {

namespace fs = std::filesystem;

using orvi::fuzz::fail;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool device_id_form(const std::string& id) {
  if (id.size() != 9 || id[4] != '-') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4) continue;
    const char c = id[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

fs::path folder() {
  // Memory-backed where there is such a place: every load writes and syncs the file.
  const fs::path shm = "/dev/shm";
  std::error_code ec;
  const fs::path base = fs::is_directory(shm, ec) ? shm : fs::temp_directory_path();
  return base / ("orvi-agent-config-fuzz-" + std::to_string(getpid()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path dir = folder();
  static const orvi::test::FakePlatform platform;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  const fs::path path = dir / "agent.json";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  const auto first = orvi::AgentConfig::load(path.string(), platform);
  const std::string written = read_file(path);
  const auto second = orvi::AgentConfig::load(path.string(), platform);
  const std::string rewritten = read_file(path);

  if (first.server != second.server) fail("the same server", first.server + "\n" + second.server);
  if (first.device_id != second.device_id) fail("the same device ID", written);
  if (first.verification_code != second.verification_code) fail("the same code", written);
  if (first.name != second.name) fail("the same name", written);
  if (written != rewritten) fail("the same file", written + "\n" + rewritten);
  if (!device_id_form(first.device_id)) fail("a device ID of the XXXX-XXXX form", first.device_id);
  const auto code_points = orvi::decode_utf8(first.verification_code).size();
  if (first.verification_code.empty() || code_points > 8) fail("a code of 1 to 8 characters");
  fs::remove_all(dir, ec);
  return 0;
}
