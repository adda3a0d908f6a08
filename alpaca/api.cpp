// api: the Alpaca management API, the Dome's members and the setup pages.
#include "alpaca/api.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "alpaca/dome.h"
#include "alpaca/setup_page.h"

using json = nlohmann::ordered_json;

// Alpaca error numbers.
enum { not_implemented = 0x400, not_connected = 0x407, action_not_implemented = 0x40C };

static alpaca_params params;
static std::string unique_id;
static std::atomic<uint32_t> server_transactions{0};

// One call's request, as its member sees it.
struct call {
    const httplib::Params &params;  // a GET's from the query string, a PUT's from its body
    // The value of the parameter name, whatever the case of either; none
    // when it is not there.
    std::optional<std::string> param(const char *name) const {
        for (const auto &[key, value] : params)
            if (strcasecmp(key.c_str(), name) == 0) return value;
        return std::nullopt;
    }
};

// What a member answers: a bad request (HTTP 400, text), or the JSON reply's
// value and error.
struct answer {
    std::string bad;  // nonempty: HTTP 400 with this reason
    json value;       // null: no Value in the reply
    int error = 0;
    std::string message;
};

static answer ok(json value = nullptr) { return {"", std::move(value), 0, ""}; }
static answer failed(int error, std::string message) { return {"", nullptr, error, std::move(message)}; }
static answer failed(const dome_result &r) { return r.error ? failed(r.error, r.message) : ok(); }
static answer bad(std::string reason) { return {std::move(reason), nullptr, 0, ""}; }

// An unsigned 32-bit number in text, else 0.
static uint32_t transaction_id(const std::optional<std::string> &text) {
    if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos) return 0;
    errno = 0;
    unsigned long long v = strtoull(text->c_str(), nullptr, 10);
    return errno || v > UINT32_MAX ? 0 : static_cast<uint32_t>(v);
}

static void reply(const call &c, httplib::Response &res, const answer &a) {
    if (!a.bad.empty()) {
        res.status = 400;
        res.set_content(a.bad + "\n", "text/plain; charset=utf-8");
        return;
    }
    json body;
    if (!a.value.is_null()) body["Value"] = a.value;
    body["ClientTransactionID"] = transaction_id(c.param("ClientTransactionID"));
    uint32_t id = ++server_transactions;
    if (id == 0) id = ++server_transactions;
    body["ServerTransactionID"] = id;
    body["ErrorNumber"] = a.error;
    body["ErrorMessage"] = a.message;
    res.set_content(body.dump(), "application/json; charset=utf-8");
}

// A required parameter of a PUT; the reason for a 400 when it is missing.
static std::string missing(const char *name) { return std::string("the parameter ") + name + " is missing"; }

// The parameter name as a boolean: true, false (any case); else the reason
// for a 400 in *why.
static bool boolean(const call &c, const char *name, std::string *why) {
    std::optional<std::string> v = c.param(name);
    if (!v) {
        *why = missing(name);
        return false;
    }
    if (strcasecmp(v->c_str(), "true") == 0) return true;
    if (strcasecmp(v->c_str(), "false") == 0) return false;
    *why = std::string(name) + "='" + *v + "' is not true or false";
    return false;
}

// The parameter name must be a finite number; the reason for a 400 if not,
// else empty.
static std::string number_fault(const call &c, const char *name) {
    std::optional<std::string> v = c.param(name);
    if (!v) return missing(name);
    char *end = nullptr;
    double d = strtod(v->c_str(), &end);
    if (v->empty() || *end || !std::isfinite(d)) return std::string(name) + "='" + *v + "' is not a number";
    return "";
}

static answer not_here(const char *what) {
    return failed(not_implemented, std::string(what) + " is not implemented: this dome has a shutter only");
}

// The boolean parameter name's fault, or empty.
static std::string boolean_fault(const call &c, const char *name) {
    std::string why;
    boolean(c, name, &why);
    return why;
}

// PUT connected (its parameter checked already): connect, or disconnect.
static answer set_connected(const call &c) {
    std::string why;
    if (!boolean(c, "Connected", &why)) {
        dome_disconnect();
        return ok();
    }
    return failed(dome_connect());
}

static bool moving(alpaca_shutter s) { return s == shutter_opening || s == shutter_closing; }

// ISO 8601 in UTC, to the millisecond, of the wall-clock time seconds_ago
// before now.
static std::string time_stamp(double seconds_ago) {
    auto at = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::duration<double>(std::max(0.0, seconds_ago)));
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(ms / 1000);
    tm utc{};
    gmtime_r(&secs, &utc);
    char text[40];
    size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(text + n, sizeof text - n, ".%03lldZ", ms % 1000);
    return text;
}

static answer device_state() {
    dome_snapshot v = dome_view();
    json list = json::array();
    auto add = [&](const char *name, json value) { list.push_back({{"Name", name}, {"Value", std::move(value)}}); };
    add("ShutterStatus", static_cast<int>(v.status));
    add("Slewing", moving(v.status));
    add("AtHome", false);
    add("AtPark", false);
    add("TimeStamp", time_stamp(v.seen_age));
    return ok(list);
}

enum method { get, put };

struct member {
    const char *name;
    method how;
    bool needs_connection;
    std::function<answer(const call &)> run;
    // The parameters' fault (the reason for a 400), checked before the
    // connection is; empty when they are right. None: no parameters.
    std::function<std::string(const call &)> check = nullptr;
};

static std::vector<member> members() {
    auto value = [](json v) { return [v](const call &) { return ok(v); }; };
    auto absent = [](const char *what) { return [what](const call &) { return not_here(what); }; };
    auto needs = [](std::initializer_list<const char *> names) {
        std::vector<const char *> list(names);
        return [list](const call &c) {
            for (const char *name : list)
                if (!c.param(name)) return missing(name);
            return std::string();
        };
    };
    auto number = [](const char *name) { return [name](const call &c) { return number_fault(c, name); }; };
    auto flag = [](const char *name) { return [name](const call &c) { return boolean_fault(c, name); }; };
    return {
        // Members of every device.
        {"connected", get, false, [](const call &) { return ok(dome_connected()); }},
        {"connected", put, false, set_connected, flag("Connected")},
        {"connect", put, false, [](const call &) { return failed(dome_connect()); }},
        {"disconnect", put, false,
         [](const call &) {
             dome_disconnect();
             return ok();
         }},
        {"connecting", get, false, value(false)},
        {"description", get, false,
         [](const call &) { return ok("Shutters of the shutterd service at " + dome_address()); }},
        {"driverinfo", get, false,
         value("shutterd-alpaca " SHUTTERD_VERSION ": an ASCOM Alpaca Dome with a shutter only, "
               "for the shutters of a shutterd service")},
        {"driverversion", get, false,
         value(std::to_string(SHUTTERD_VERSION_MAJOR) + "." + std::to_string(SHUTTERD_VERSION_MINOR))},
        {"interfaceversion", get, false, value(3)},
        {"name", get, false, [](const call &) { return ok(params.name); }},
        {"supportedactions", get, false, value(json::array())},
        {"devicestate", get, true, [](const call &) { return device_state(); }},
        {"action", put, true,
         [](const call &c) {
             return failed(action_not_implemented, "no action '" + *c.param("Action") + "': this dome has no actions");
         },
         needs({"Action", "Parameters"})},
        {"commandblind", put, true, absent("commandblind"), needs({"Command", "Raw"})},
        {"commandbool", put, true, absent("commandbool"), needs({"Command", "Raw"})},
        {"commandstring", put, true, absent("commandstring"), needs({"Command", "Raw"})},
        // The dome's own.
        {"shutterstatus", get, true, [](const call &) { return ok(static_cast<int>(dome_shutter_status())); }},
        {"slewing", get, true, [](const call &) { return ok(moving(dome_shutter_status())); }},
        {"cansetshutter", get, true, value(true)},
        {"canfindhome", get, true, value(false)},
        {"canpark", get, true, value(false)},
        {"cansetaltitude", get, true, value(false)},
        {"cansetazimuth", get, true, value(false)},
        {"cansetpark", get, true, value(false)},
        {"canslave", get, true, value(false)},
        {"cansyncazimuth", get, true, value(false)},
        {"athome", get, true, value(false)},
        {"atpark", get, true, value(false)},
        {"slaved", get, true, value(false)},
        {"slaved", put, true,
         [](const call &c) {
             std::string why;
             return boolean(c, "Slaved", &why) ? not_here("slaving") : ok();
         },
         flag("Slaved")},
        {"openshutter", put, true, [](const call &) { return failed(dome_command(state_opened)); }},
        {"closeshutter", put, true, [](const call &) { return failed(dome_command(state_closed)); }},
        // Nothing moves that could be stopped: the service has no stop.
        {"abortslew", put, true, [](const call &) { return ok(); }},
        {"altitude", get, true, absent("altitude")},
        {"azimuth", get, true, absent("azimuth")},
        {"findhome", put, true, absent("findhome")},
        {"park", put, true, absent("park")},
        {"setpark", put, true, absent("setpark")},
        {"slewtoaltitude", put, true, absent("slewtoaltitude"), number("Altitude")},
        {"slewtoazimuth", put, true, absent("slewtoazimuth"), number("Azimuth")},
        {"synctoazimuth", put, true, absent("synctoazimuth"), number("Azimuth")},
    };
}

static const std::vector<member> table = members();

static void device_call(const httplib::Request &req, httplib::Response &res, method how) {
    httplib::Params form;
    if (how == put) httplib::detail::parse_query_text(req.body, form);
    call c{how == put ? form : req.params};
    const std::string &type = req.matches[1], &number = req.matches[2], &name = req.matches[3];
    if (type != "dome") return reply(c, res, bad("no device of type '" + type + "' here: this server has dome 0 only"));
    if (number != "0") return reply(c, res, bad("no dome number '" + number + "' here: this server has dome 0 only"));
    bool known = false;
    for (const member &m : table) {
        if (m.name != name) continue;
        known = true;
        if (m.how != how) continue;
        std::string fault = m.check ? m.check(c) : "";
        if (!fault.empty()) return reply(c, res, bad(fault));
        if (m.needs_connection && !dome_connected())
            return reply(c, res, failed(not_connected, "the dome is not connected (connect it first)"));
        return reply(c, res, m.run(c));
    }
    res.status = known ? 405 : 404;
    res.set_content(
        known ? name + " is not called with " + req.method + "\n" : "the dome has no member '" + name + "'\n",
        "text/plain; charset=utf-8");
}

// The UniqueID of the device: the same for the same configuration (the
// device name and the service's address) across restarts, with no state
// kept; a UUID of version 8 (made by this program's own rule) from two
// 64-bit FNV-1a hashes of that configuration.
static std::string make_unique_id() {
    std::string config = std::string("shutterd-alpaca\n") + params.name + "\n" + dome_address();
    uint64_t h[2] = {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL};
    for (uint64_t &x : h)
        for (unsigned char ch : config) x = (x ^ ch) * 0x100000001b3ULL;
    h[0] = (h[0] & ~0xf000ULL) | 0x8000ULL;            // version 8
    h[1] = (h[1] & ~(0xcULL << 60)) | (0x8ULL << 60);  // variant 10
    char text[40];
    snprintf(text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%012llx", static_cast<unsigned long long>(h[0] >> 32),
             static_cast<unsigned long long>((h[0] >> 16) & 0xffff), static_cast<unsigned long long>(h[0] & 0xffff),
             static_cast<unsigned long long>(h[1] >> 48), static_cast<unsigned long long>(h[1] & 0xffffffffffffULL));
    return text;
}

static std::string host_name() {
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

void api_routes(httplib::Server &server, const alpaca_params &p) {
    params = p;
    unique_id = make_unique_id();
    server.Get(R"(/api/v1/([^/]+)/([^/]+)/([^/]+))",
               [](const httplib::Request &req, httplib::Response &res) { device_call(req, res, get); });
    server.Put(R"(/api/v1/([^/]+)/([^/]+)/([^/]+))",
               [](const httplib::Request &req, httplib::Response &res) { device_call(req, res, put); });
    auto management = [&server](const char *path, std::function<json()> value) {
        server.Get(path, [value](const httplib::Request &req, httplib::Response &res) {
            reply(call{req.params}, res, ok(value()));
        });
    };
    management("/management/apiversions", [] { return json::array({1}); });
    management("/management/v1/description", [] {
        return json{{"ServerName", "shutterd-alpaca"},
                    {"Manufacturer", "shutterd developers"},
                    {"ManufacturerVersion", SHUTTERD_VERSION},
                    {"Location", host_name()}};
    });
    management("/management/v1/configureddevices", [] {
        return json::array(
            {{{"DeviceName", params.name}, {"DeviceType", "Dome"}, {"DeviceNumber", 0}, {"UniqueID", unique_id}}});
    });
    auto page = [](const httplib::Request &, httplib::Response &res) {
        res.set_content(setup_page(params.name, dome_address(), params.alpaca_port, dome_view()),
                        "text/html; charset=utf-8");
    };
    server.Get("/setup", page);
    server.Get("/setup/v1/dome/0/setup", page);
    // Every reply of 400 and above passes here; those without a text of
    // their own are paths the server does not have (404) or requests the
    // library could not read (a PUT without Content-Length, say).
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request &req, httplib::Response &res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            res.set_content(res.status == 404
                                ? "no such path: " + req.path + "\n"
                                : "the request cannot be read (a PUT needs a Content-Length and a form-encoded body)\n",
                            "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
        res.status = 500;
        res.set_content("internal fault of shutterd-alpaca\n", "text/plain; charset=utf-8");
    });
}
