#pragma once
// What the status window says about the engine, from its flags alone.

#include <string_view>

namespace orvi {

inline constexpr std::string_view STATE_NOT_STARTED = "未启动";
inline constexpr std::string_view STATE_ONLINE = "在线，正在等待 H5 控制";
inline constexpr std::string_view STATE_CONNECTING = "连接中";
inline constexpr std::string_view STATE_STOPPED = "已停止";

// `has_engine` false means no engine was ever created.
std::string_view agent_state_text(bool has_engine, bool running, bool connected);

}  // namespace orvi
