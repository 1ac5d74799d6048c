/*
 * Maps the outcome of a call to a problem and the problem to text for the user. A transport
 * failure is judged first, and the HTTP status counts only when the transfer itself succeeded. An
 * empty explanation is the signal between the functions that only the technical detail can be
 * shown.
 */
#include "ai/provider_failure.h"

namespace tavrin::ai {

ProviderProblem problem_for_status(long status) {
    // Exactly 200 is success: a 204, for example, becomes `other`.
    if (status == 200) return ProviderProblem::none;
    if (status == 401 || status == 403) return ProviderProblem::rejected_key;
    if (status == 429) return ProviderProblem::rate_limited;
    return ProviderProblem::other;
}

ProviderProblem classify_provider_result(const HttpResult& result) {
    switch (result.failure) {
        case TransferFailure::none:
            return problem_for_status(result.status);
        case TransferFailure::timeout:
            return ProviderProblem::timed_out;
        case TransferFailure::connection:
            return ProviderProblem::unreachable;
        // These have no explanation of their own, so the caller's detail is shown alone.
        // `broken_off` is never returned here, since the result does not tell whether an answer
        // had begun.
        case TransferFailure::too_large:
        case TransferFailure::cancelled:
        case TransferFailure::other:
            break;
    }
    return ProviderProblem::other;
}

std::string provider_problem_explanation(ProviderProblem problem, long timeout_seconds) {
    switch (problem) {
        case ProviderProblem::rejected_key:
            return "AI 服务拒绝了 API 密钥：密钥错误，或没有使用该模型的权限。请在 AI 设置中检查密钥。";
        case ProviderProblem::unreachable:
            return "无法连接 AI 服务地址：地址错误、服务未运行或网络不通。请在 AI 设置中检查服务地址。";
        case ProviderProblem::timed_out:
            return "AI 服务在 " + std::to_string(timeout_seconds) + " 秒内没有应答，请稍后重试。";
        case ProviderProblem::rate_limited:
            return "请求太多：AI 服务暂时拒绝了请求（次数或额度已用完），请稍后再试。";
        case ProviderProblem::broken_off:
            return "回答途中与 AI 服务的连接断开了（网络中断或服务出错），已收到的部分已保留，请重新发送。";
        case ProviderProblem::none:
        case ProviderProblem::other:
            break;
    }
    return {};
}

std::string explained_provider_failure(ProviderProblem problem, long timeout_seconds,
                                       std::string_view detail) {
    const auto explanation = provider_problem_explanation(problem, timeout_seconds);
    if (explanation.empty()) return std::string(detail);
    // Without a detail the "详情" line is left off rather than shown empty.
    if (detail.empty()) return explanation;
    return explanation + "\n详情: " + std::string(detail);
}

bool settings_can_fix(ProviderProblem problem) {
    return problem == ProviderProblem::rejected_key || problem == ProviderProblem::unreachable;
}

}  // namespace tavrin::ai
