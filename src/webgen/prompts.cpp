/*
 * Supplies the wording and the page-type table that prompts are built from. The long texts are
 * fetched by file name through webgen_text, while labels and starter prompts come from a table
 * searched by key. A starter prompt passes through replace_all so that its address placeholder
 * becomes the text that server_address_text forms.
 */
#include "webgen/prompts.h"

namespace tavrin::embedded {
std::string_view webgen_text(std::string_view file_name);
}

namespace tavrin::webgen {

std::string_view SIMPLE_WEB_PROMPT_PREFIX() { return embedded::webgen_text("simple_web_prompt_prefix.txt"); }

std::string_view INTERACTIVE_WEB_PROMPT_TEMPLATE() {
    return embedded::webgen_text("interactive_web_prompt_template.txt");
}

std::string_view QR_CODE_INSTRUCTION() { return embedded::webgen_text("qr_code_instruction.txt"); }

std::string_view ANSWER_READING_PROMPT_TEMPLATE() {
    return embedded::webgen_text("answer_reading_prompt.txt");
}

const std::vector<PageType>& page_types() {
    // Built once, at the first call. The members are views of string literals, so views handed out
    // from the table stay valid for the whole run.
    static const std::vector<PageType> types{
        {"simple_web", "常规网页（仅用提示词生成）", "常规网页", ""},
        {"new_generate", "全新生成（交互数据采集）", "全新生成（交互式数据采集）",
         "请生成一个交互式数据采集页面，包含表单用于收集学生信息（如姓名、学号、班级、答案等），表单需提交到服务器。"
         "页面美观、响应式，使用现代CSS。"},
        {"screenshot_auto", "上传作业文件、自动截图提交", "截图和文件自动提交",
         "请生成一个「自动截图提交」页面。需截取（例如一个卡片或图表）区域，将截图转换为图片提交到服务器，"
         "同时保留一份截图在本机。用户可上传文件（如作业图片或文档），提交后反馈提交情况。"},
        {"convert_online", "网页转换（单机版转网络版）", "单机版转网络版",
         "请基于参考文件中的网页，生成一个支持在线数据提交和回收的网页。要求保持原有界面布局、样式和交互功能不变，"
         "提交后显示成功提示信息。如果需要查看提交结果，添加数据查询和展示功能，确保生成的页面完全符合网络版交互要求。"},
        {"convert_offline", "网页转换（离线打开网页）", "生成离线固定版本",
         "请基于参考文件中的网页，生成一个离线使用的网页。要求保持原有界面布局、样式和交互功能。"
         "将原来通过动态获取的变量改为硬编码的固定值（网站地址：http://__SERVER_URL__）。"
         "这些值必须用绝对路径直接写入代码中，确保页面在脱离当前服务器目录结构后仍能正常提交数据。"},
        {"report", "学情报告（数据分析看板）", "数据分析看板",
         "请生成一个数据统计分析页面，从服务器获取当前任务的所有提交数据，并展示以下内容：总提交数、平均分、"
         "分数分布直方图、各分数段人数统计、数据摘要、关键指标统计、图表可视化、趋势分析、数据解读和建议。"
         "页面简洁大方，适合课堂展示。"},
    };
    return types;
}

std::string_view page_type_label(std::string_view key) {
    for (const auto& type : page_types()) {
        if (type.key == key) return type.page_type_label;
    }
    return "常规网页";
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // An empty search text matches at any position, so the loop below would never end.
    if (from.empty()) return text;
    std::size_t position = 0;
    while ((position = text.find(from, position)) != std::string::npos) {
        text.replace(position, from.size(), to);
        // Continues behind the inserted text, so a replacement containing `from` is not matched
        // again: "a" to "aa" turns "aba" into "aabaa" and stops.
        position += to.size();
    }
    return text;
}

std::string starter_prompt(std::string_view key, std::string_view server_address) {
    for (const auto& type : page_types()) {
        if (type.key == key) return replace_all(std::string(type.starter_prompt), "__SERVER_URL__", server_address);
    }
    return "";
}

std::string server_address_text(const std::vector<std::string>& local_ips, int http_port) {
    std::string text = local_ips.empty() ? "localhost" : local_ips.front();
    if (http_port != 80) text += ":" + std::to_string(http_port);
    return text;
}

}  // namespace tavrin::webgen
