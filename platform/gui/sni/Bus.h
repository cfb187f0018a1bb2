// A connection to the session bus (sd-bus), served on the thread that opened it:
// the message loop polls its descriptor beside the display's and calls Process
// when it is readable or its timeout is due, so calls are answered on that
// thread and an idle connection costs no wake-ups. A process without a session
// bus simply has none (Open returns null); that is not an error.
#pragma once

#include <poll.h>
#include <systemd/sd-bus.h>

#include <memory>
#include <string>

namespace win32::gui::sni {

struct SlotUnref {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

inline Message Keep(sd_bus_message* m)
{
    return Message(sd_bus_message_ref(m));
}

class Bus {
public:
    // The session bus, or null when there is none (or it does not answer).
    static std::unique_ptr<Bus> Open();
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    sd_bus* get() const { return bus_; }
    const std::string& UniqueName() const { return unique_; }
    // What to poll for now (after Process has run).
    pollfd Descriptor() const;
    // Milliseconds until Process must run without new input; -1 for never.
    long long TimeoutMs() const;
    // Handles everything that has arrived and sends what is queued. False once
    // the connection is gone (the bus daemon ended).
    bool Process();
    bool Connected() const { return connected_; }

private:
    explicit Bus(sd_bus* bus);
    sd_bus* bus_;
    std::string unique_;
    bool connected_ = true;
};

}  // namespace win32::gui::sni
