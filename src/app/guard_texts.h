// The texts the page shows when a method is called before what it needs is there.
#pragma once

#include <string_view>

namespace quenlo::app {

inline constexpr std::string_view kNotReady = "应用未就绪。";
inline constexpr std::string_view kNotReadyForSend = "应用未就绪，请检查配置和数据。";
inline constexpr std::string_view kNoModel = "AI 服务未启动，请等待服务就绪或检查配置。";
inline constexpr std::string_view kNoKnowledgeBase = "知识库未初始化";
inline constexpr std::string_view kNoClient = "客户端未初始化";

}  // namespace quenlo::app
