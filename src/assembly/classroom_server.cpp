/*
 * Turns the program's folders and settings into a running web server and reports where it can be
 * reached. prepare_application puts the process-wide paths and settings in force, and a later
 * start reads them. Each start builds a new context and route table, while the access control and
 * the device log live as long as the ClassroomServer and are shared with the callbacks handed to
 * the router and the web server. The listeners open only once all of that is in place; the report
 * is then filled from the ports really bound and kept under its own mutex.
 */
#include "assembly/classroom_server.h"

#include <stdexcept>

#include "assembly/route_table.h"
#include "aimedia/conversations.h"
#include "app/config.h"
#include "app/console.h"
#include "app/restoration.h"
#include "records/student_devices.h"
#include "server/certificates.h"
#include "server/join_links.h"
#include "server/leftovers.h"
#include "server/local_addresses.h"
#include "server/submission_events.h"

namespace tavrin {

namespace {

// An empty address counts as a wildcard too. The comparison is by text, so every other spelling is
// taken as one specific address.
bool binds_every_address(const std::string& address) {
    return address.empty() || address == "0.0.0.0" || address == "::";
}

// The addresses the listeners answer on, for the links, the QR codes and pairing: the LAN
// addresses when they take every address, else only the one they are bound to (a server bound
// to 127.0.0.1 must not send phones to a LAN address nobody listens on).
std::vector<std::string> serving_addresses(const ServerStartOptions& options) {
    if (!binds_every_address(options.bind_address)) return {options.bind_address};
    return server::get_local_ips(options.address_lookup ? *options.address_lookup : server::system_address_lookup());
}

// An address as the host of a URL: IPv6 in brackets.
std::string url_host(const std::string& address) {
    // The addresses carry no port, so a colon can only mean IPv6: ::1 becomes [::1], and a dotted
    // IPv4 address stays as it is.
    return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

}  // namespace

// The steps depend on each other: the configuration is loaded from the detected paths, and the
// settings derived from it replace the process-wide ones before the folders are initialized.
AppPaths prepare_application(const std::optional<std::filesystem::path>& base_dir_override) {
    const auto paths = detect_app_paths(current_executable_dir(), base_dir_override);
    set_app_paths(paths);
    console_line("[INFO] 教师文件夹: " + path_to_utf8(paths.base_dir));
    replace_settings(derive_settings(load_config(paths)));
    initialize_folders(paths);
    // Conversations of older versions lay in the published courseware: out they go.
    aimedia::migrate_conversations(paths.base_dir / path_from_utf8(COURSEWARE_DIR_NAME),
                                   aimedia::default_conversations_folder(paths.base_dir));
    return paths;
}

server::RouteContext classroom_route_context(const AppPaths& paths,
                                             std::shared_ptr<ai::DevivAPIClient> ai_client,
                                             std::shared_ptr<server::AccessControl> access) {
    server::RouteContext context;
    context.paths = paths;
    context.web_dir = paths.kind == RunKind::packaged ? paths.resource_dir / "web" : paths.base_dir / "web";
    context.templates_dir = paths.base_dir / path_from_utf8(COURSEWARE_DIR_NAME);
    // A packaged program may sit in a folder it cannot write to, so uploads then go below the base
    // folder. Otherwise uploads_dir keeps the default of RouteContext.
    if (paths.kind == RunKind::packaged && !folder_is_writable(paths.resource_dir)) {
        context.uploads_dir = paths.base_dir / "web" / "uploads";
    }
    context.ai_client = std::move(ai_client);
    context.access = std::move(access);
    context.submission_events = std::make_shared<server::SubmissionEvents>();
    context.student_devices = std::make_shared<records::StudentDevices>(paths.base_dir / "data" / "student_devices.json");
    context.join_links = std::make_shared<server::JoinLinks>(paths.base_dir / "data" / "join_links.json");
    return context;
}

// paths_ is declared before access_ and so is initialized first. access_ must read
// paths_.base_dir, because the parameter has been moved from by then.
ClassroomServer::ClassroomServer(AppPaths paths, std::shared_ptr<ai::DevivAPIClient> ai_client,
                                 std::vector<std::string> student_addresses)
    : paths_(std::move(paths)),
      ai_client_(std::move(ai_client)),
      access_(std::make_shared<server::AccessControl>(
          server::AccessOptions{std::move(student_addresses), paths_.base_dir / "data"})),
      web_server_(std::make_unique<server::WebServer>()) {}

void DeviceLog::record(const std::string& address, Clock::time_point when) {
    const std::lock_guard lock(mutex_);
    // A new address starts at the clock's epoch, which a real request time replaces. The
    // comparison keeps the latest time when threads record out of order.
    auto& seen = last_seen_[address];
    if (seen < when) seen = when;
}

// An address counts once however many requests it made: with last requests at 10 s, 40 s and 70 s,
// a `since` of 40 s gives 2.
std::size_t DeviceLog::count_since(Clock::time_point since) const {
    const std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [address, seen] : last_seen_) {
        if (seen >= since) ++count;
    }
    return count;
}

void DeviceLog::clear() {
    const std::lock_guard lock(mutex_);
    last_seen_.clear();
}

ClassroomServer::~ClassroomServer() = default;

ServerStartReport ClassroomServer::start(const ServerStartOptions& options) {
    // Checked before anything else, since the steps below would clear the device log and the
    // staging files of a server that is in use.
    if (web_server_->running()) throw std::runtime_error("网站服务已在运行");
    const auto context = classroom_route_context(paths_, ai_client_, access_);
    std::filesystem::create_directories(context.web_dir);
    // Runs before the listeners open, so no upload received by this start can be among the files
    // removed.
    if (const auto removed = server::remove_leftover_staging_files(context.templates_dir); removed > 0)
        console_line("[INFO] 已清除上次运行中断时留下的 " + std::to_string(removed) + " 个临时文件");
    auto router = std::make_shared<server::Router>(build_route_table(context));
    devices_->clear();
    // The observer holds its own share of the log, so the log lives as long as the router may call
    // it. Requests without an address are left out, or they would all count as one nameless
    // device.
    router->set_observer([devices = devices_](const server::Request& request) {
        if (!request.remote_address.empty()) devices->record(request.remote_address);
    });

    ServerStartReport report;
    server::WebServerOptions web_options;
    web_options.bind_address = options.bind_address;
    web_options.http_port = options.http_port;
    web_options.https_port = options.https_port;
    web_options.start_https = options.start_https;
    // Every role other than teacher is reported as student, so a requester gets the teacher's
    // treatment only when the role says so outright.
    web_options.requester_of = [access = access_](const server::Request& request) {
        return access->role_of(request) == server::Role::teacher ? server::Requester::teacher
                                                                 : server::Requester::student;
    };
    // One copy serves both the port and the host names below, so the two agree even if the
    // settings are replaced meanwhile.
    const auto settings = current_settings();
    // An explicit 0 is a value and is kept; only an absent option falls back to the settings.
    web_options.teacher_port = options.teacher_port.value_or(settings.teacher_port);
    report.local_ips = serving_addresses(options);
    // A certificate made here names every address the server serves, so that a device that
    // trusts it also passes the name check at https://{LAN address}. The teacher's port speaks
    // TLS to paired devices even when the classroom's HTTPS is off.
    web_options.certificate =
        server::find_certs(paths_, server::machine_certificate_names(report.local_ips, settings.host_names));
    report.has_ssl = web_options.certificate.has_value();
    if (report.has_ssl) report.certificate_fingerprint = server::certificate_fingerprint(web_options.certificate->certificate);

    web_server_->start(std::move(router), web_options);
    // The bound ports are known only after the start, as a teacher's port of 0 is replaced by a
    // free one. Access control is given these, not the requested ones.
    report.http_port = web_server_->http_port();
    report.https_port = web_server_->https_port();
    report.teacher_port = web_server_->teacher_port();
    access_->set_ports(report.http_port, report.https_port, report.teacher_port);
    // A listener that is not serving reports 0, and the links then show the requested port.
    // http_urls is therefore filled even without an HTTP listener; report.http_port tells whether
    // one is bound.
    const auto http_port = report.http_port ? report.http_port : options.http_port;
    const auto https_port = report.https_port ? report.https_port : options.https_port;
    for (const auto& ip : report.local_ips)
        report.http_urls.push_back("http://" + url_host(ip) + ":" + std::to_string(http_port));
    if (report.has_ssl && options.start_https) {
        for (const auto& ip : report.local_ips) {
            report.https_urls.push_back("https://" + url_host(ip) + ":" + std::to_string(https_port));
        }
    }
    // There is no fallback here: without a bound teacher's port both the local link and the list
    // stay empty.
    if (report.teacher_port) {
        report.teacher_local_url = "http://127.0.0.1:" + std::to_string(report.teacher_port);
        if (report.has_ssl) {
            for (const auto& ip : report.local_ips)
                report.teacher_urls.push_back("https://" + url_host(ip) + ":" + std::to_string(report.teacher_port));
        }
    }
    // The first HTTP link stands for the classroom, or an empty string when no address was found.
    access_->set_student_url(report.http_urls.empty() ? std::string() : report.http_urls.front());
    // Locked only for the copy, so last_report never waits for a slow start. Until this point, and
    // after a start that throws, it returns the previous report.
    const std::lock_guard lock(report_mutex_);
    report_ = report;
    return report;
}

void ClassroomServer::stop() { web_server_->stop(); }

bool ClassroomServer::running() const { return web_server_->running(); }

unsigned short ClassroomServer::http_port() const { return web_server_->http_port(); }

unsigned short ClassroomServer::https_port() const { return web_server_->https_port(); }

unsigned short ClassroomServer::teacher_port() const { return web_server_->teacher_port(); }

// Returns a copy, which the caller can read without the lock while another start replaces the
// original.
ServerStartReport ClassroomServer::last_report() const {
    const std::lock_guard lock(report_mutex_);
    return report_;
}

std::size_t ClassroomServer::recent_devices(std::chrono::seconds period) const {
    return devices_->count_since(DeviceLog::Clock::now() - period);
}

}  // namespace tavrin
