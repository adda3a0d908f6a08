// api: the Alpaca management API, the Dome's members and the setup pages.
#include "alpaca/api.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "alpaca/dome.h"
#include "alpaca/http.h"
#include "alpaca/identity.h"
#include "alpaca/setup_page.h"
#include "diag/ctime.h"
#include "diag/dtime.h"

using json = nlohmann::ordered_json;

// Alpaca error numbers.
enum { not_implemented = 0x400, not_connected = 0x407, action_not_implemented = 0x40C };

static alpaca_params params;
static std::string unique_id;
static std::atomic<uint32_t> server_transactions{0};

// One call's request, as its member sees it.
struct call {
    http_params params;  // a GET's from the query string, a PUT's from its body
    double arrived;      // when the request came (dtime())
    // The value of the parameter name, whatever the case of either; none
    // when it is not there.
    std::optional<std::string> param(const char *name) const {
        for (const auto &[key, value] : params)
            if (http_same_name(key, name)) return value;
        return std::nullopt;
    }
};

// The reason for a 400 when a parameter's name cannot be one (a NUL byte in
// it), else empty.
static std::string names_fault(const http_params &params) {
    for (const auto &[key, value] : params)
        if (key.find('\0') != std::string::npos) return "a parameter name holds a NUL byte";
    return "";
}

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

static http_response text(int status, const std::string &why) {
    return {status, "text/plain; charset=utf-8", why + "\n", {}};
}

// 405, with the methods the target is called with.
static http_response not_allowed(const std::string &what, const std::string &method, const char *allow) {
    http_response r = text(405, what + " is not called with " + method);
    r.headers = {{"Allow", allow}};
    return r;
}

static http_response reply(const call &c, const answer &a) {
    if (!a.bad.empty()) return text(400, a.bad);
    json body;
    if (!a.value.is_null()) body["Value"] = a.value;
    body["ClientTransactionID"] = transaction_id(c.param("ClientTransactionID"));
    uint32_t id = ++server_transactions;
    if (id == 0) id = ++server_transactions;
    body["ServerTransactionID"] = id;
    body["ErrorNumber"] = a.error;
    body["ErrorMessage"] = a.message;
    // Texts from a request or the command line may hold bytes that are not
    // UTF-8: each such byte goes out as U+FFFD rather than failing the reply.
    return {200, "application/json; charset=utf-8", body.dump(-1, ' ', false, json::error_handler_t::replace), {}};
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
    if (http_same_name(*v, "true")) return true;
    if (http_same_name(*v, "false")) return false;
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
    if (v->empty() || end != v->c_str() + v->size() || !std::isfinite(d)) return std::string(name) + "='" + *v + "' is not a number";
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
    return failed(dome_connect(c.arrived));
}

static bool moving(alpaca_shutter s) { return s == shutter_opening || s == shutter_closing; }

// ISO 8601 in UTC, to the millisecond, of the wall-clock time seconds_ago
// before now (the 64-bit clock: past 2038 on 32-bit systems too).
static std::string time_stamp(double seconds_ago) {
    char text[25];
    format_utc_stamp(wall_ms() - std::llround(std::max(0.0, seconds_ago) * 1000), text);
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
        {"connect", put, false, [](const call &c) { return failed(dome_connect(c.arrived)); }},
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

static const std::string device_prefix = "/api/v1/";

// /api/v1/{type}/{number}/{member}
static http_response device_call(const http_request &req, const std::string &path) {
    std::string rest = path.substr(device_prefix.size());
    size_t a = rest.find('/'), b = a == std::string::npos ? a : rest.find('/', a + 1);
    if (b == std::string::npos || rest.find('/', b + 1) != std::string::npos || a == 0 || b == a + 1 ||
        b + 1 == rest.size())
        return text(404, "no such path: " + path);
    std::string type = rest.substr(0, a), number = rest.substr(a + 1, b - a - 1), name = rest.substr(b + 1);
    method how = req.method == "PUT" ? put : get;
    bool known_method = req.method == "GET" || req.method == "PUT";
    call c{http_form(how == put ? req.body : req.query), req.arrived};
    if (std::string fault = names_fault(c.params); !fault.empty()) return text(400, fault);
    if (type != "dome") return reply(c, bad("no device of type '" + type + "' here: this server has dome 0 only"));
    if (number != "0") return reply(c, bad("no dome number '" + number + "' here: this server has dome 0 only"));
    bool gets = false, puts = false;
    for (const member &m : table) {
        if (m.name != name) continue;
        (m.how == put ? puts : gets) = true;
        if (!known_method || m.how != how) continue;
        std::string fault = m.check ? m.check(c) : "";
        if (!fault.empty()) return reply(c, bad(fault));
        if (m.needs_connection && !dome_connected())
            return reply(c, failed(not_connected, "the dome is not connected (connect it first)"));
        return reply(c, m.run(c));
    }
    if (!gets && !puts) return text(404, "the dome has no member '" + name + "'");
    return not_allowed(name, req.method, gets && puts ? "GET, HEAD, PUT" : gets ? "GET, HEAD" : "PUT");
}

static json description() {
    return json{{"ServerName", "shutterd-alpaca"},
                {"Manufacturer", "shutterd developers"},
                {"ManufacturerVersion", SHUTTERD_VERSION},
                {"Location", params.location}};
}

static json configured_devices() {
    return json::array(
        {{{"DeviceName", params.name}, {"DeviceType", "Dome"}, {"DeviceNumber", 0}, {"UniqueID", unique_id}}});
}

void api_setup(const alpaca_params &p) {
    params = p;
    unique_id = unique_id_of(0, p.alpaca_port, p.host, p.port, p.state_dir);
}

http_response api_answer(const http_request &req) {
    // The path as sent (Alpaca paths are plain lower-case words); only its
    // query is decoded.
    const std::string &path = req.path;
    if (path.compare(0, device_prefix.size(), device_prefix) == 0) return device_call(req, path);
    const std::pair<const char *, json (*)()> management[] = {
        {"/management/apiversions", [] { return json::array({1}); }},
        {"/management/v1/description", description},
        {"/management/v1/configureddevices", configured_devices},
    };
    bool setup = path == "/setup" || path == "/setup/v1/dome/0/setup";
    for (const auto &[where, value] : management) {
        if (path != where) continue;
        if (req.method != "GET") return not_allowed(path, req.method, "GET, HEAD");
        call c{http_form(req.query), req.arrived};
        if (std::string fault = names_fault(c.params); !fault.empty()) return text(400, fault);
        return reply(c, ok(value()));
    }
    if (setup) {
        if (req.method != "GET") return not_allowed(path, req.method, "GET, HEAD");
        return {200, "text/html; charset=utf-8", setup_page(params.name, dome_address(), params.alpaca_port, dome_view()),
                {}};
    }
    return text(404, "no such path: " + path);
}

bool api_waits(const http_request &req) {
    // Connecting asks the service; every other call is answered from what
    // the dome knows.
    return req.method == "PUT" &&
           (req.path == "/api/v1/dome/0/connect" || req.path == "/api/v1/dome/0/connected");
}
