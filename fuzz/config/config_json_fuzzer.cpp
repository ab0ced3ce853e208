// The factory document reader on arbitrary bytes. Besides not crashing: a
// text our reader accepts as a JSON value is valid JSON with the same value,
// and valid JSON within the nesting limit is accepted.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "client/config/config.hpp"
#include "util/text.hpp"
#include "json/json_reader.hpp"

namespace {

std::size_t depth_of(const nlohmann::json& v) {
  if (!v.is_structured()) return 0;
  std::size_t d = 0;
  for (const auto& item : v) d = std::max(d, depth_of(item));
  return d + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  const std::string text = util::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));

  if (auto doc = client::parse_korvane_config_json(text)) {
    auto config = doc->to_korvane_config("pool");
    if (!config.sidecar) std::abort();
    if (auto again = client::parse_korvane_config_json(text); !again || !(*again == *doc)) std::abort();
  } else if (doc.error().text().empty()) {
    std::abort();
  }

  auto ours = json::read_text(text, [](json::Reader& r) { return r.buffer(); });
  auto theirs = nlohmann::json::parse(text, nullptr, false);
  if (ours) {
    if (theirs.is_discarded()) std::abort();
    if (json::to_json(*ours) != theirs) std::abort();
  } else if (!theirs.is_discarded() && depth_of(theirs) <= json::kMaxDepth &&
             text.find('\0') == std::string::npos &&  // nlohmann stops at a NUL byte
             !text.starts_with("\xEF\xBB\xBF")) {     // nlohmann skips a leading BOM; we refuse it
    std::abort();
  }
  return 0;
}
