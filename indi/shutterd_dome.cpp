// indi_shutterd_dome: an INDI dome with a shutter only, for the shutters of a shutterd service.
//
// Principles of operation
//   libindi supplies main(), the event loop and the INDI protocol, and finds the driver's one
//   INDI::Dome object below by its construction; the object's overrides are the driver. It is a
//   client of the service like any other (client/): one plain request per TCP connection, so it uses
//   none of libindi's connection plugins. The service's address is the DEVICE_ADDRESS property
//   (ADDRESS, PORT) on the Connection tab, kept in the driver's configuration file. Connecting asks for
//   the status once: no answer, no connection. Connected, the driver asks for the status every polling
//   period (POLLING_PERIOD, TimerHit) and sends open or close when a client sets DOME_SHUTTER
//   (ControlShutter); shutter_watch decides what DOME_SHUTTER then shows, and the driver sends it and a
//   message when something happened. SHUTTER_TIME_LIMIT is the time an open or close has to reach its
//   state.
//
//   Everything runs on the event loop's one thread. Each call from the loop makes one request, bounded
//   by request_limit (a status poll that finds a command interrupted by the service's absence sends it
//   again within the same limit), so no call holds the loop longer. Name lookups of a host name are
//   the system resolver's and not under the limit.
//
// Failure: a service that does not answer turns the CONNECTION property (when connecting) or
// DOME_SHUTTER to Alert, with a message naming host:port; polling goes on and shows the state again
// when the service answers.
#include <cstring>

#include <indidome.h>

#include "client/client.h"
#include "diag/dtime.h"
#include "indi/shutter_watch.h"

namespace {

// Time limit of one request: connection, sending and the whole reply.
constexpr double request_limit = 2.5;

class ShutterdDome : public INDI::Dome {
  public:
    ShutterdDome() {
        setVersion(SHUTTERD_VERSION_MAJOR, SHUTTERD_VERSION_MINOR);
        SetDomeCapability(DOME_HAS_SHUTTER);
        setDomeConnection(CONNECTION_NONE);
    }

  protected:
    const char *getDefaultName() override { return "shutterd"; }

    bool initProperties() override {
        INDI::Dome::initProperties();
        IUFillText(&AddressT[0], "ADDRESS", "Address", "127.0.0.1");
        IUFillText(&AddressT[1], "PORT", "Port", "4444");
        IUFillTextVector(&AddressTP, AddressT, 2, getDeviceName(), "DEVICE_ADDRESS", "shutterd service", CONNECTION_TAB,
                         IP_RW, 60, IPS_IDLE);
        IUFillNumber(&TimeLimitN[0], "TIME_LIMIT", "Seconds", "%.0f", 1, 3600, 1, 120);
        IUFillNumberVector(&TimeLimitNP, TimeLimitN, 1, getDeviceName(), "SHUTTER_TIME_LIMIT", "Shutter time limit",
                           OPTIONS_TAB, IP_RW, 60, IPS_IDLE);
        setDefaultPollingPeriod(2000);
        addPollPeriodControl();
        return true;
    }

    void ISGetProperties(const char *dev) override {
        INDI::Dome::ISGetProperties(dev);
        defineProperty(&AddressTP);
        defineProperty(&TimeLimitNP);
        if (!settings_loaded) {
            loadConfig(true, AddressTP.name);
            loadConfig(true, TimeLimitNP.name);
            settings_loaded = true;
        }
    }

    // The base class defines these for every dome; this one neither turns nor parks.
    bool updateProperties() override {
        INDI::Dome::updateProperties();
        if (!isConnected()) return true;
        for (const char *name : {"DOME_MOTION", "DOME_SHUTTER_PARK_POLICY", "USEJOYSTICK", "SNOOP_JOYSTICK"})
            deleteProperty(name);
        show(watch_status(&command, seen_at_connect, dtime(), TimeLimitN[0].value));
        return true;
    }

    bool ISNewText(const char *dev, const char *name, char *texts[], char *names[], int n) override {
        if (!mine(dev, name, AddressTP.name)) return INDI::Dome::ISNewText(dev, name, texts, names, n);
        IUUpdateText(&AddressTP, texts, names, n);
        AddressTP.s = IPS_OK;
        IDSetText(&AddressTP, nullptr);
        keep(AddressTP.name);
        return true;
    }

    bool ISNewNumber(const char *dev, const char *name, double values[], char *names[], int n) override {
        if (!mine(dev, name, TimeLimitNP.name)) return INDI::Dome::ISNewNumber(dev, name, values, names, n);
        IUUpdateNumber(&TimeLimitNP, values, names, n);
        TimeLimitNP.s = IPS_OK;
        IDSetNumber(&TimeLimitNP, nullptr);
        keep(TimeLimitNP.name);
        return true;
    }

    bool saveConfigItems(FILE *fp) override {
        INDI::Dome::saveConfigItems(fp);
        IUSaveConfigText(fp, &AddressTP);
        IUSaveConfigNumber(fp, &TimeLimitNP);
        return true;
    }

    bool Connect() override {
        seen_at_connect = client_status(host(), port(), request_limit);
        if (seen_at_connect == state_unreachable) {
            say_unreachable();
            return false;
        }
        LOGF_INFO("shutterd at %s:%s answers: shutters %s", host(), port(), state_word(seen_at_connect));
        command = {};
        timer = SetTimer(getCurrentPollingPeriod());
        return true;
    }

    bool Disconnect() override {
        RemoveTimer(timer);
        command = {};
        return true;
    }

    // A command sent again shares the poll's request_limit; with no time left it fails and waits for the
    // next poll.
    void TimerHit() override {
        if (!isConnected()) return;
        double start = dtime();
        shutter_view v = watch_status(&command, client_status(host(), port(), request_limit), start, TimeLimitN[0].value);
        if (v.resend)
            command.resend = client_command(host(), port(), word(command.asked), start + request_limit - dtime()) != 0;
        show(v);
        timer = SetTimer(getCurrentPollingPeriod());
    }

    // The base class shows the result: Busy with the switch asked for on, or Alert with the switches as
    // they were.
    IPState ControlShutter(ShutterOperation op) override {
        shutter_state asked = op == SHUTTER_OPEN ? state_opened : state_closed;
        int r = client_command(host(), port(), word(asked), request_limit);
        if (r > 0) {
            LOGF_ERROR("%s:%s did not take the command: not a shutterd service", host(), port());
            return IPS_ALERT;
        }
        if (r < 0) {
            if (shown.why != reason_unreachable) say_unreachable();
            shown = {IPS_ALERT, switch_kept, reason_unreachable, false};
            return IPS_ALERT;
        }
        watch_command(&command, asked, dtime());
        shown = {IPS_BUSY, op == SHUTTER_OPEN ? switch_open : switch_close, reason_moving, false};
        return IPS_BUSY;
    }

  private:
    bool mine(const char *dev, const char *name, const char *property) {
        return dev && !strcmp(dev, getDeviceName()) && !strcmp(name, property);
    }
    // Saves a setting the client changed (not one read from the configuration).
    void keep(const char *property) {
        if (!isConfigLoading()) saveConfig(true, property);
    }
    const char *host() const { return AddressT[0].text; }
    const char *port() const { return AddressT[1].text; }
    static const char *word(shutter_state asked) { return asked == state_opened ? "open" : "close"; }

    // Puts v on DOME_SHUTTER (sent to the clients when it changed), with a message when its reason changed.
    void show(const shutter_view &v) {
        if (v.why != shown.why) say(v);
        ISState open = DomeShutterS[SHUTTER_OPEN].s, close = DomeShutterS[SHUTTER_CLOSE].s;
        if (v.on != switch_kept) {
            open = v.on == switch_open ? ISS_ON : ISS_OFF;
            close = v.on == switch_close ? ISS_ON : ISS_OFF;
        }
        bool changed = v.light != DomeShutterSP.s || open != DomeShutterS[SHUTTER_OPEN].s ||
                       close != DomeShutterS[SHUTTER_CLOSE].s;
        DomeShutterS[SHUTTER_OPEN].s = open;
        DomeShutterS[SHUTTER_CLOSE].s = close;
        DomeShutterSP.s = v.light;
        m_ShutterState = v.light == IPS_ALERT  ? SHUTTER_ERROR
                         : v.light == IPS_BUSY ? SHUTTER_MOVING
                         : open == ISS_ON      ? SHUTTER_OPENED
                         : close == ISS_ON     ? SHUTTER_CLOSED
                                               : SHUTTER_UNKNOWN;
        if (changed) IDSetSwitch(&DomeShutterSP, nullptr);
        shown = v;
    }

    void say_unreachable() { LOGF_ERROR("shutterd at %s:%s does not answer", host(), port()); }

    // The message for a change of v's reason.
    void say(const shutter_view &v) {
        const char *state = v.on == switch_open ? "opened" : "closed";
        if (shown.why == reason_unreachable) LOGF_INFO("shutterd at %s:%s answers again", host(), port());
        if (v.why == reason_unreachable) say_unreachable();
        if (v.why == reason_reached) LOGF_INFO("Shutters %s", state);
        if (v.why == reason_late) LOGF_ERROR("Shutters not %s within %.0f s", state, TimeLimitN[0].value);
    }

    IText AddressT[2]{};
    ITextVectorProperty AddressTP{};
    INumber TimeLimitN[1]{};
    INumberVectorProperty TimeLimitNP{};

    shutter_command command;
    shutter_view shown{IPS_IDLE, switch_none, reason_state, false};
    shutter_state seen_at_connect = state_unknown;
    int timer = -1;
    bool settings_loaded = false;
};

ShutterdDome dome;

}  // namespace
