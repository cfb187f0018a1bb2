// The menu of a StatusNotifierItem as a com.canonical.dbusmenu object (version 3),
// for hosts that draw the menu themselves.
//
// The program builds its menu only when it is about to track it, on the right
// click, and TrackPopupMenu is the only place where the layer sees it. So the
// layer asks for it as a click does:
//   1. a host calls AboutToShow or GetLayout (the user is opening the menu, or
//      the host wants to know it), or Event(id, "clicked") (the user chose);
//   2. the call is kept unanswered and a layer task is posted to the owner's
//      thread (calls that come before it runs share it; each click has a task
//      of its own, and questions are answered by a task after the clicks that
//      came before them, so they see what those clicks changed);
//   3. the task sends the owner the icon's right-button press and release, as a
//      click on the icon does, and the program builds its menu and calls
//      TrackPopupMenu;
//   4. while a task's click is being handled, TrackPopupMenu shows nothing: the
//      menu it was given becomes the exported layout (revision and LayoutUpdated
//      when it differs), the kept calls are answered from it, and it returns at
//      once: 0, or for a click the id the host chose when that item is still in
//      the menu, enabled and with the label the host showed. The program acts on
//      that as on a choice in its own popup;
//   5. after a choice another task fetches the menu again, so the layout follows
//      what the choice changed;
//   6. a program that tracks no menu for the click leaves the kept calls to be
//      answered from the last layout once the task ends.
// The foreground window the program makes of its owner before tracking stays
// where it is while the menu is fetched (the host's menu is on top, not the
// program's window). TrackPopupMenu never waits for a host: hosts fetch menus in advance and do not
// always say when theirs closes, so a program would otherwise sit in a modal
// loop with nothing on the screen. A right click the host leaves to the item
// (ContextMenu) is an ordinary click and shows the layer's own popup.
//
// Win32 menus know check marks but not whether an item is a check box or one of
// a group of choices; the layout gives check marks as:
//   - radio, for every item of a submenu that has exactly one checked item (a
//     submenu of choices, one of them chosen);
//   - checkmark, for the items of a separator-delimited group with a checked
//     item, and for items once shown so (so a switched-off item keeps its box).
// Labels keep their text: '_' is doubled so none becomes a mnemonic, and the
// '&' of a Win32 mnemonic becomes dbusmenu's '_'.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gui/Backend.h"
#include "platform/gui/sni/Bus.h"

namespace win32::gui::sni {

constexpr const char* MenuPath = "/MenuBar";

enum class Toggle { Plain, Check, Radio };
// How each command id was shown last, kept for as long as the icon exists.
using ToggleMemory = std::map<UINT, Toggle>;

// One item of the exported layout.
struct MenuNode {
    std::int32_t id = 0;
    UINT command = 0;  // the Win32 id of a command item, 0 for others
    std::string text;  // as the program gave it
    std::string label;  // as exported
    bool separator = false;
    bool enabled = true;
    bool submenu = false;
    Toggle toggle = Toggle::Plain;
    bool checked = false;
    std::vector<MenuNode> children;
    bool operator==(const MenuNode&) const = default;
};

// The exported layout of a tracked menu; ids as the Win32 command ids where
// they can be, other items numbered from 0x40000000 in order.
MenuNode BuildLayout(const std::vector<MenuItemView>& items, ToggleMemory& memory);
std::string DbusMenuLabel(const std::string& text);

class MenuExport : public std::enable_shared_from_this<MenuExport> {
public:
    struct Owner {
        HWND hwnd = nullptr;
        UINT id = 0;
        UINT callbackMessage = 0;
    };
    static std::shared_ptr<MenuExport> Create(std::shared_ptr<Bus> bus, Owner owner,
                                              std::shared_ptr<ToggleMemory> memory);
    MenuExport(std::shared_ptr<Bus> bus, Owner owner, std::shared_ptr<ToggleMemory> memory);
    ~MenuExport();
    MenuExport(const MenuExport&) = delete;
    MenuExport& operator=(const MenuExport&) = delete;

    void SetOwner(Owner owner) { owner_ = owner; }
    // TrackPopupMenu while one of our tasks' clicks is handled: the id to return.
    // Nothing when the menu is not for us (it is shown as a popup).
    std::optional<UINT> Tracked(const MenuSnapshot& menu);
    // One of our tasks' clicks is being handled and its menu not yet tracked:
    // the program is fetching its menu for a host, not showing it.
    bool Capturing() const { return !captures_.empty() && !captures_.back()->tracked; }
    // The item is gone: no more signals; calls still kept are answered.
    void Detach();

private:
    struct Kept {
        Message call;
        enum class Kind { Layout, AboutToShow, AboutToShowGroup } kind = Kind::Layout;
        std::int32_t parent = 0;
        int depth = -1;
        std::vector<std::string> properties;
        std::vector<std::int32_t> ids;
        std::uint32_t revisionAsked = 0;
    };
    struct Choice {
        UINT command = 0;
        std::string text;
    };
    struct Capture {
        std::optional<Choice> choice;
        std::vector<Kept> kept;
        bool tracked = false;
    };

    static const sd_bus_vtable* Vtable();
    static int KeepCall(sd_bus_message* m, void* self, Kept k, int readResult);
    static int GetLayout(sd_bus_message* m, void* self, sd_bus_error* error);
    static int GetGroupProperties(sd_bus_message* m, void* self, sd_bus_error* error);
    static int GetProperty(sd_bus_message* m, void* self, sd_bus_error* error);
    static int Event(sd_bus_message* m, void* self, sd_bus_error* error);
    static int EventGroup(sd_bus_message* m, void* self, sd_bus_error* error);
    static int AboutToShow(sd_bus_message* m, void* self, sd_bus_error* error);
    static int AboutToShowGroup(sd_bus_message* m, void* self, sd_bus_error* error);

    const MenuNode* ReadItem(sd_bus_message* m, std::string* text, int* r, sd_bus_error* error) const;
    void Keep(Kept kept);
    bool Clicked(std::int32_t id);
    void RequestCapture();
    void RunCapture();
    void Answer(std::vector<Kept>& kept);
    void SetLayout(MenuNode layout);
    const MenuNode* Find(std::int32_t id) const;

    std::shared_ptr<Bus> bus_;
    Owner owner_;
    std::shared_ptr<ToggleMemory> memory_;
    Slot vtable_;
    bool detached_ = false;
    MenuNode layout_;
    std::uint32_t revision_ = 1;
    bool taskPosted_ = false;
    std::deque<Choice> choices_;  // clicks not yet acted on, one task each
    std::vector<Kept> kept_;
    std::vector<Capture*> captures_;  // the tasks running, innermost last
};

}  // namespace win32::gui::sni
