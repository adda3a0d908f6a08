// indi_shutterd_dome: an INDI dome with a shutter only, for the shutters of a shutterd service.
//
// Principles of operation
//   libindi supplies main(), the event loop and the INDI protocol, and finds the driver's one
//   INDI::Dome object below by its construction; the object's overrides are the driver. It is a
//   client of the service like any other (client/): one plain request per TCP connection, made by
//   service_link on a thread of its own, so the event loop never waits for the network and answers
//   every client at once. The service's address is DEVICE_ADDRESS (ADDRESS, PORT) on the Connection
//   tab; SHUTTER_TIME_LIMIT is the time an open or close has to reach its state. Both are kept in the
//   driver's configuration file.
//
//   Connecting asks for the status: only a shutterd that answers connects. Connected, the driver
//   defines DOME_SHUTTER and DOME_PARK (park closes, unpark opens: the dome's parking is its
//   shutters, as with a roll-off roof, and has no position) and sends both at once as updates with
//   the state (clients learn a dome's park state from updates). Disconnected, both are deleted and
//   show no state: libindi still answers a getProperties that names one of them, and a client
//   that got it so before a connect gets it deleted and defined anew at the connect, like every
//   other client (updateProperties() says why). Connected, the driver asks for the status every
//   polling period, checks the time limit every second and sends open or close when a client sets
//   either property. shutter_watch decides what both show (always the same), and the driver sends a
//   change once and a message when its reason changes. Neither motion, rotation, abort nor a
//   joystick exist here: the base class's properties for them are never defined nor saved; its
//   mount policy (ACTIVE_DEVICES, MOUNT_POLICY) is kept, and a mount that locks keeps the shutters
//   from closing.
//
//   Everything but the requests runs on the event loop's one thread. Its tick comes from a timer of
//   the monotonic clock (a timerfd the loop watches), not from libindi's timers, which follow the
//   wall clock. Each property is defined once into the device, and libindi's getProperties sends
//   what is defined to every client.
//
// Failure: a service that does not answer, or something that does not answer as a shutterd, turns
// CONNECTION (when connecting) to Alert at once, and DOME_SHUTTER and DOME_PARK to Alert at once
// without a command, after silence_grace with one; each with a message naming host:port. Polling
// goes on (a second apart while the service does not answer, as while a command is followed) and
// shows the state again when it answers; the first answer after such a message is told as
// "answers again". A command given meanwhile is sent and followed, but keeps the Alert and its
// reason until the service answers. A value out of its range is refused: the property Alert, its
// values unchanged, nothing saved. A timer that cannot be made ends the driver (status 1).
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstring>

#include <eventloop.h>
#include <indidome.h>

#include "client/client.h"
#include "diag/dtime.h"
#include "indi/service_link.h"
#include "indi/shutter_watch.h"

namespace {

const char *const default_address = "127.0.0.1";
const char *const default_port = "4444";
constexpr double default_limit = 120;
constexpr uint32_t default_period_ms = 2000;

void deliver(const link_answer &a);
void ticked(int fd, void *);

class ShutterdDome : public INDI::Dome {
  public:
    ShutterdDome() {
        setVersion(SHUTTERD_VERSION_MAJOR, SHUTTERD_VERSION_MINOR);
        SetDomeCapability(DOME_HAS_SHUTTER | DOME_CAN_PARK);
        setDomeConnection(CONNECTION_NONE);
    }

    // An answer of the service, on the event loop's thread.
    void answered(const link_answer &a) {
        if (a.id == connect_id) return connected(a.state);
        if (!isConnected()) return;
        if (a.kind == ask_status) {
            if (a.id == poll_id) poll_id = 0;
            failing = a.state == state_unreachable;
            if (a.id < command_id) return;  // asked before the command in progress was given
            heard(a.state != state_unreachable && a.state != state_foreign);
            shutter_view v = watch_status(&command, a.state, a.asked, a.at);
            if (v.resend) ask_command();
            show(v);
        } else if (a.id >= command_id && command.follow.target != state_unknown) {
            heard(a.taken == 0);
            show(watch_sent(&command, a.taken, a.asked, a.at));
        }
    }

    // Every second: the time limit, and a status poll once the polling period has passed since the
    // last one began, never two at once. While a command is followed or the service does not answer,
    // a second is the longest period: a worker restart (a second without a service) is then seen.
    void tick() {
        if (!isConnected()) return;
        double now = dtime();
        shutter_view v;
        if (watch_clock(&command, now, TimeLimitN[0].value, &v)) show(v);
        if (uint32_t ms = std::min<uint32_t>(1000, getCurrentPollingPeriod()); ms != clock_ms) set_clock(ms);
        double period = getCurrentPollingPeriod() / 1000.0;
        if (failing || command.follow.target != state_unknown) period = std::min(period, 1.0);
        if (poll_id == 0 && now - last_poll >= period - 0.05) {
            poll_id = link_ask(ask_status, host(), port());
            last_poll = now;
        }
    }

  protected:
    const char *getDefaultName() override { return "shutterd"; }

    bool initProperties() override {
        INDI::Dome::initProperties();
        SetParkDataType(PARK_NONE);
        IUFillText(&AddressT[0], "ADDRESS", "Address", default_address);
        IUFillText(&AddressT[1], "PORT", "Port", default_port);
        IUFillTextVector(&AddressTP, AddressT, 2, getDeviceName(), "DEVICE_ADDRESS", "shutterd service", CONNECTION_TAB,
                         IP_RW, 60, IPS_IDLE);
        IUFillNumber(&TimeLimitN[0], "TIME_LIMIT", "Seconds", "%.0f", 1, 3600, 1, default_limit);
        IUFillNumberVector(&TimeLimitNP, TimeLimitN, 1, getDeviceName(), "SHUTTER_TIME_LIMIT", "Shutter time limit",
                           OPTIONS_TAB, IP_RW, 60, IPS_IDLE);
        setDefaultPollingPeriod(default_period_ms);
        addPollPeriodControl();
        default_active = ActiveDeviceT[0].text ? ActiveDeviceT[0].text : "";
        for (int i = 0; i < MountPolicySP.nsp; i++) default_policy[i] = MountPolicyS[i].s;
        set_timeouts();
        link_start(deliver);
        start_clock();
        return true;
    }

    // libindi sends every property defined so far; the driver's own and the mount policy are defined
    // here once, with their saved values.
    void ISGetProperties(const char *dev) override {
        DefaultDevice::ISGetProperties(dev);
        if (settings_defined) return;
        settings_defined = true;
        for (ITextVectorProperty *p : {&ActiveDeviceTP, &AddressTP}) {
            defineProperty(p);
            loadConfig(true, p->name);
        }
        defineProperty(&MountPolicySP);
        loadConfig(true, MountPolicySP.name);
        defineProperty(&TimeLimitNP);
        loadConfig(true, TimeLimitNP.name);
    }

    // DOME_SHUTTER and DOME_PARK exist while connected. libindi keeps answering a getProperties that
    // names one of them (another driver snooping the dome, say) with its definition, also once it is
    // deleted: before a connect such a client receives them as they are now. So a disconnect leaves
    // them Idle with neither switch on (the driver no longer knows the state), and a connect deletes
    // them before defining them: a client's INDI library takes a second definition of a property it
    // holds for a duplicate and drops it, while a deletion and a definition reach every client as a
    // property that is new since the connect, as on the first connect. The state follows as updates.
    bool updateProperties() override {
        if (isConnected()) {
            for (ISwitchVectorProperty *p : {&DomeShutterSP, &ParkSP}) {
                // deleteProperty() sends nothing for a property the device no longer holds
                IDDelete(getDeviceName(), p->name, nullptr);
                defineProperty(p);
            }
            if (ActiveDeviceT[0].text && *ActiveDeviceT[0].text) IDSnoopDevice(ActiveDeviceT[0].text, "TELESCOPE_PARK");
        } else {
            forget_state();
            deleteProperty(DomeShutterSP.name);
            deleteProperty(ParkSP.name);
        }
        return true;
    }

    bool ISNewSwitch(const char *dev, const char *name, ISState *states, char *names[], int n) override {
        if (!mine(dev)) return INDI::Dome::ISNewSwitch(dev, name, states, names, n);
        const char *on = IUFindOnSwitchName(states, names, n);
        bool asked_on = on != nullptr;
        if (!strcmp(name, "CONNECTION") && asked_on && !strcmp(on, "CONNECT")) {
            if (isConnected())
                IDSetSwitch(getSwitch("CONNECTION"), nullptr);  // as it is
            else
                start_connecting();
            return true;
        }
        if (!strcmp(name, "CONNECTION") && connect_id != 0) {  // a disconnect while connecting
            connect_id = 0;
            setConnected(false, IPS_IDLE);
            return true;
        }
        bool shutter = !strcmp(name, DomeShutterSP.name), parking = !strcmp(name, ParkSP.name);
        if ((shutter || parking) && !asked_on) {  // nothing asked: the property as it is
            IDSetSwitch(shutter ? &DomeShutterSP : &ParkSP, nullptr);
            return true;
        }
        if (shutter) {
            give(!strcmp(on, DomeShutterS[SHUTTER_OPEN].name) ? state_opened : state_closed);
            return true;
        }
        if (parking) {
            give(!strcmp(on, ParkS[0].name) ? state_closed : state_opened);
            return true;
        }
        if (!strcmp(name, "CONFIG_PROCESS") && asked_on && !strcmp(on, "CONFIG_DEFAULT")) {
            restore_defaults();
            return true;
        }
        return INDI::Dome::ISNewSwitch(dev, name, states, names, n);
    }

    bool ISNewText(const char *dev, const char *name, char *texts[], char *names[], int n) override {
        if (!mine(dev) || strcmp(name, AddressTP.name)) return INDI::Dome::ISNewText(dev, name, texts, names, n);
        for (int i = 0; i < n; i++) {
            if (!texts[i] || !*texts[i]) {
                AddressTP.s = IPS_ALERT;
                IDSetText(&AddressTP, "%s must not be empty", names[i]);
                return true;
            }
        }
        IUUpdateText(&AddressTP, texts, names, n);
        AddressTP.s = IPS_OK;
        IDSetText(&AddressTP, nullptr);
        keep(AddressTP.name);
        return true;
    }

    bool ISNewNumber(const char *dev, const char *name, double values[], char *names[], int n) override {
        if (!mine(dev)) return INDI::Dome::ISNewNumber(dev, name, values, names, n);
        INumberVectorProperty *p = getNumber(name);
        if (p && !in_range(p, values, names, n)) return true;
        if (strcmp(name, TimeLimitNP.name)) return INDI::Dome::ISNewNumber(dev, name, values, names, n);
        IUUpdateNumber(&TimeLimitNP, values, names, n);
        TimeLimitNP.s = IPS_OK;
        IDSetNumber(&TimeLimitNP, nullptr);
        set_timeouts();
        keep(TimeLimitNP.name);
        return true;
    }

    // The device's own settings and the mount policy; none of the base class's rotation, presets or
    // joystick.
    bool saveConfigItems(FILE *fp) override {
        DefaultDevice::saveConfigItems(fp);
        IUSaveConfigText(fp, &ActiveDeviceTP);
        IUSaveConfigSwitch(fp, &MountPolicySP);
        IUSaveConfigText(fp, &AddressTP);
        IUSaveConfigNumber(fp, &TimeLimitNP);
        return true;
    }

    bool Disconnect() override {
        set_clock(0);
        command = {};
        poll_id = 0;
        return true;
    }

  private:
    bool mine(const char *dev) { return dev && !strcmp(dev, getDeviceName()); }

    // Saves a setting the client changed (not one read from the configuration).
    void keep(const char *property) {
        if (!isConfigLoading()) saveConfig(true, property);
    }

    // Values out of their element's range: the property Alert, unchanged.
    bool in_range(INumberVectorProperty *p, double values[], char *names[], int n) {
        for (int i = 0; i < n; i++) {
            INumber *e = IUFindNumber(p, names[i]);
            if (!e || e->min >= e->max || (values[i] >= e->min && values[i] <= e->max)) continue;
            p->s = IPS_ALERT;
            IDSetNumber(p, "%s: %g is out of range (%g to %g); kept %g", e->label, values[i], e->min, e->max, e->value);
            return false;
        }
        return true;
    }

    const char *host() const { return AddressT[0].text; }
    const char *port() const { return AddressT[1].text; }

    void set_timeouts() { DomeShutterSP.timeout = ParkSP.timeout = TimeLimitN[0].value; }

    // Disconnected: no state known, none shown.
    void forget_state() {
        for (ISwitchVectorProperty *p : {&DomeShutterSP, &ParkSP}) {
            IUResetSwitch(p);
            p->s = IPS_IDLE;
        }
        m_ShutterState = SHUTTER_UNKNOWN;
        m_DomeState = DOME_UNKNOWN;
        shown = {IPS_IDLE, switch_none, reason_state, false};
        silence = reason_state;
    }

    void start_connecting() {
        ISwitchVectorProperty *c = getSwitch("CONNECTION");
        IUResetSwitch(c);
        c->sp[0].s = ISS_ON;
        c->s = IPS_BUSY;
        IDSetSwitch(c, nullptr);
        connect_id = link_ask(ask_status, host(), port());
    }

    // The answer to the status asked when connecting.
    void connected(shutter_state seen) {
        connect_id = 0;
        if (seen == state_unreachable || seen == state_foreign) {
            say({IPS_ALERT, switch_kept, seen == state_foreign ? reason_foreign : reason_unreachable, false});
            setConnected(false, IPS_ALERT);
            return;
        }
        LOGF_INFO("shutterd at %s:%s answers: shutters %s", host(), port(), state_word(seen));
        command = {};
        forget_state();
        setConnected(true, IPS_OK);
        updateProperties();
        show(watch_status(&command, seen, dtime(), dtime()), true);  // a client that watched learns the state
        last_poll = dtime();
        failing = false;
        set_clock(std::min<uint32_t>(1000, getCurrentPollingPeriod()));
    }

    // libindi's timers follow the wall clock, which may be stepped; the driver's tick comes from a
    // timer of the monotonic clock, read by the event loop.
    void start_clock() {
        clock_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (clock_fd < 0) {
            perror("indi_shutterd_dome: timerfd_create");
            exit(1);
        }
        addCallback(clock_fd, ticked, nullptr);
    }

    // Ticks every ms milliseconds from now on; 0: none.
    void set_clock(uint32_t ms) {
        itimerspec every{};
        every.it_interval.tv_sec = every.it_value.tv_sec = ms / 1000;
        every.it_interval.tv_nsec = every.it_value.tv_nsec = (ms % 1000) * 1000000L;
        timerfd_settime(clock_fd, 0, &every, nullptr);
        clock_ms = ms;
    }

    // An open (state_opened) or close (state_closed) asked by a client. While the service is known not
    // to answer (the driver has said so, and nothing answered since), the command is still sent and
    // followed, but the view keeps its Alert and reason: a client retrying learns that the service is
    // still silent, not that something moves. It turns Busy once the service answers.
    void give(shutter_state asked) {
        if (!isConnected()) return;
        if (asked == state_closed && isLocked()) {
            LOG_ERROR("The mount is not parked, and the mount policy locks the dome: the shutters stay open");
            show({IPS_ALERT, switch_kept, shown.why, false}, true);
            return;
        }
        double now = dtime();
        shutter_view v = watch_command(&command, asked, now);
        if (silence != reason_state) {
            command.silent_since = now - silence_grace;  // silent past its grace already
            v = {IPS_ALERT, switch_kept, silence, false};
        }
        show(v, true);
        command_id = ask_command();
    }

    // An answer came; from_shutterd: one that a shutterd gives. Ends a silence the driver has told of.
    void heard(bool from_shutterd) {
        if (!from_shutterd || silence == reason_state) return;
        silence = reason_state;
        LOGF_INFO("shutterd at %s:%s answers again", host(), port());
    }

    uint64_t ask_command() {
        return link_ask(command.follow.target == state_opened ? ask_open : ask_close, host(), port());
    }

    // Puts v on DOME_SHUTTER and DOME_PARK (each sent when it changed, or when answer says a client
    // awaits it), with a message when its reason changed.
    void show(const shutter_view &v, bool answer = false) {
        if (v.why != shown.why) say(v);
        ISState open = DomeShutterS[SHUTTER_OPEN].s, close = DomeShutterS[SHUTTER_CLOSE].s;
        if (v.on != switch_kept) {
            open = v.on == switch_open ? ISS_ON : ISS_OFF;
            close = v.on == switch_close ? ISS_ON : ISS_OFF;
        }
        bool changed = answer || v.light != DomeShutterSP.s || v.light != ParkSP.s ||
                       open != DomeShutterS[SHUTTER_OPEN].s || close != DomeShutterS[SHUTTER_CLOSE].s ||
                       open != ParkS[1].s || close != ParkS[0].s;
        DomeShutterS[SHUTTER_OPEN].s = ParkS[1].s = open;  // unparked: opened
        DomeShutterS[SHUTTER_CLOSE].s = ParkS[0].s = close;  // parked: closed
        DomeShutterSP.s = ParkSP.s = v.light;
        bool busy = v.light == IPS_BUSY;
        m_ShutterState = v.light == IPS_ALERT ? SHUTTER_ERROR
                         : busy               ? SHUTTER_MOVING
                         : open == ISS_ON     ? SHUTTER_OPENED
                         : close == ISS_ON    ? SHUTTER_CLOSED
                                              : SHUTTER_UNKNOWN;
        m_DomeState = v.light == IPS_ALERT  ? DOME_ERROR
                      : busy && open == ISS_ON  ? DOME_UNPARKING
                      : busy && close == ISS_ON ? DOME_PARKING
                      : busy                    ? DOME_MOVING
                      : open == ISS_ON          ? DOME_UNPARKED
                      : close == ISS_ON         ? DOME_PARKED
                                                : DOME_UNKNOWN;
        if (changed) {
            IDSetSwitch(&DomeShutterSP, nullptr);
            IDSetSwitch(&ParkSP, nullptr);
        }
        shown = v;
    }

    // The message for a change of v's reason.
    void say(const shutter_view &v) {
        const char *state = v.on == switch_open ? "opened" : "closed";
        if (v.why == reason_unreachable || v.why == reason_foreign) silence = v.why;
        if (v.why == reason_unreachable) LOGF_ERROR("shutterd at %s:%s does not answer", host(), port());
        if (v.why == reason_foreign) LOGF_ERROR("%s:%s does not answer as a shutterd service", host(), port());
        if (v.why == reason_reached) LOGF_INFO("Shutters %s", state);
        if (v.why == reason_overtaken) LOGF_WARN("Shutters %s by another client", state);
        if (v.why == reason_unconfirmed) LOGF_WARN("Open not confirmed: %s", unconfirmed_words);
        if (v.why == reason_late) LOGF_ERROR("Shutters not %s within %.0f s", state, TimeLimitN[0].value);
        if (v.why == reason_unheeded)
            LOGF_ERROR("Shutters not %s within %.0f s; %s", state, TimeLimitN[0].value, unheeded_words);
    }

    // CONFIG_DEFAULT: the compiled-in settings, in force and saved.
    void restore_defaults() {
        IText *a = AddressT;
        IUSaveText(&a[0], default_address);
        IUSaveText(&a[1], default_port);
        AddressTP.s = IPS_OK;
        IDSetText(&AddressTP, nullptr);
        TimeLimitN[0].value = default_limit;
        TimeLimitNP.s = IPS_OK;
        IDSetNumber(&TimeLimitNP, nullptr);
        set_timeouts();
        setCurrentPollingPeriod(default_period_ms);
        if (INumberVectorProperty *p = getNumber("POLLING_PERIOD")) {
            p->np[0].value = default_period_ms;
            p->s = IPS_OK;
            IDSetNumber(p, nullptr);
        }
        IUSaveText(&ActiveDeviceT[0], default_active.c_str());
        ActiveDeviceTP.s = IPS_OK;
        IDSetText(&ActiveDeviceTP, nullptr);
        for (int i = 0; i < MountPolicySP.nsp; i++) MountPolicyS[i].s = default_policy[i];
        MountPolicySP.s = IPS_OK;
        IDSetSwitch(&MountPolicySP, nullptr);
        saveConfig(true);
        ISwitchVectorProperty *c = getSwitch("CONFIG_PROCESS");
        IUResetSwitch(c);
        c->s = IPS_OK;
        IDSetSwitch(c, "Settings back to their defaults and saved");
    }

    IText AddressT[2]{};
    ITextVectorProperty AddressTP{};
    INumber TimeLimitN[1]{};
    INumberVectorProperty TimeLimitNP{};
    std::string default_active;
    ISState default_policy[2]{};

    shutter_command command;
    shutter_view shown{IPS_IDLE, switch_none, reason_state, false};
    uint64_t connect_id = 0;  // the status asked when connecting, while it is out
    uint64_t poll_id = 0;     // the status poll that is out; 0: none
    uint64_t command_id = 0;  // the first request of the command in progress (later ones are its resends)
    double last_poll = 0;
    bool failing = false;  // the last status poll found no service
    // reason_unreachable or reason_foreign once the driver has said the service does not answer (as a
    // shutterd), until a shutterd answers again; reason_state otherwise
    shutter_reason silence = reason_state;
    int clock_fd = -1;     // the driver's tick (a timerfd)
    uint32_t clock_ms = 0;  // its period; 0: stopped
    bool settings_defined = false;
};

ShutterdDome dome;

void deliver(const link_answer &a) { dome.answered(a); }

void ticked(int fd, void *) {
    uint64_t expirations;
    if (read(fd, &expirations, sizeof expirations) > 0) dome.tick();
}

}  // namespace
