// The dbusmenu object and the capture of the program's menu (see MenuExport.h).
#include "platform/gui/sni/MenuExport.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "platform/gui/MessageQueue.h"
#include "platform/gui/User.h"

namespace win32::gui::sni {

namespace {

constexpr const char* MenuInterface = "com.canonical.dbusmenu";
constexpr std::int32_t FirstOwnId = 0x40000000;
constexpr const char* UnknownItem = "org.freedesktop.DBus.Error.InvalidArgs";

bool Wanted(const std::vector<std::string>& properties, const char* name)
{
    return properties.empty() || std::find(properties.begin(), properties.end(), name) != properties.end();
}

// One property of an item: a string, or a boolean or integer.
struct Property {
    const char* name;
    char type;  // 's', 'b' or 'i'
    std::string text;
    int number = 0;
};

// The item's properties that differ from dbusmenu's defaults.
std::vector<Property> PropertiesOf(const MenuNode& n)
{
    const bool root = n.id == 0;
    std::vector<Property> out;
    if (n.separator) {
        out.push_back({"type", 's', "separator"});
    } else if (!root) {
        out.push_back({"label", 's', n.label});
        if (!n.enabled)
            out.push_back({"enabled", 'b', "", 0});
        if (n.toggle != Toggle::Plain) {
            out.push_back({"toggle-type", 's', n.toggle == Toggle::Radio ? "radio" : "checkmark"});
            out.push_back({"toggle-state", 'i', "", n.checked ? 1 : 0});
        }
    }
    if (root || n.submenu)
        out.push_back({"children-display", 's', "submenu"});
    return out;
}

// Within an open a{sv} (entry) or as a reply's only value (variant alone).
int AppendValue(sd_bus_message* m, const Property& p)
{
    const char type[2] = {p.type, '\0'};
    if (p.type == 's')
        return sd_bus_message_append(m, "v", type, p.text.c_str());
    return sd_bus_message_append(m, "v", type, p.number);
}

int AppendProperties(sd_bus_message* m, const MenuNode& n, const std::vector<std::string>& want)
{
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (const Property& p : PropertiesOf(n)) {
        if (r < 0 || !Wanted(want, p.name))
            continue;
        r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0)
            r = sd_bus_message_append(m, "s", p.name);
        if (r >= 0)
            r = AppendValue(m, p);
        if (r >= 0)
            r = sd_bus_message_close_container(m);
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
}

// (ia{sv}av) with children depth levels down (-1: all).
int AppendNode(sd_bus_message* m, const MenuNode& n, int depth, const std::vector<std::string>& want)
{
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0)
        r = sd_bus_message_append(m, "i", n.id);
    if (r >= 0)
        r = AppendProperties(m, n, want);
    if (r >= 0)
        r = sd_bus_message_open_container(m, 'a', "v");
    if (depth != 0)
        for (const MenuNode& child : n.children) {
            if (r >= 0)
                r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
            if (r >= 0)
                r = AppendNode(m, child, depth < 0 ? -1 : depth - 1, want);
            if (r >= 0)
                r = sd_bus_message_close_container(m);
        }
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    return r < 0 ? r : sd_bus_message_close_container(m);
}

const MenuNode* FindIn(const MenuNode& n, std::int32_t id)
{
    if (n.id == id)
        return &n;
    for (const MenuNode& child : n.children)
        if (const MenuNode* found = FindIn(child, id))
            return found;
    return nullptr;
}

int ReadStrings(sd_bus_message* m, std::vector<std::string>* out)
{
    char** list = nullptr;
    int r = sd_bus_message_read_strv(m, &list);
    for (char** s = list; s != nullptr && *s != nullptr; ++s) {
        out->emplace_back(*s);
        free(*s);
    }
    free(list);
    return r;
}

int ReadIds(sd_bus_message* m, std::vector<std::int32_t>* out)
{
    const void* data = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(m, 'i', &data, &size);
    if (r >= 0 && data != nullptr) {
        const auto* ids = static_cast<const std::int32_t*>(data);
        out->assign(ids, ids + size / sizeof(std::int32_t));
    }
    return r;
}

// Answers call with what fill appends to the reply.
template <class Fill> int Reply(sd_bus_message* call, Fill fill)
{
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r < 0)
        return r;
    Message owned(reply);
    r = fill(reply);
    return r < 0 ? r : sd_bus_send(nullptr, reply, nullptr);
}

struct Builder {
    ToggleMemory& memory;
    std::int32_t next = FirstOwnId;
    std::vector<UINT> commands;

    std::int32_t IdFor(const MenuItemView& item)
    {
        const bool command = !item.separator() && item.submenu.empty();
        if (command && item.id >= 1 && item.id < static_cast<UINT>(FirstOwnId) &&
            std::find(commands.begin(), commands.end(), item.id) == commands.end()) {
            commands.push_back(item.id);
            return static_cast<std::int32_t>(item.id);
        }
        return next++;
    }

    void Level(const std::vector<MenuItemView>& items, bool isSubmenu, MenuNode& into)
    {
        const auto checkedCount = std::count_if(items.begin(), items.end(), [](const MenuItemView& i) {
            return !i.separator() && i.submenu.empty() && i.checked();
        });
        const bool choices = isSubmenu && checkedCount == 1;
        size_t groupStart = 0;
        for (size_t i = 0; i <= items.size(); ++i) {
            if (i < items.size() && !items[i].separator())
                continue;
            // items[groupStart, i) is one group between separators.
            bool groupChecked = false;
            for (size_t k = groupStart; k < i; ++k)
                groupChecked |= items[k].submenu.empty() && items[k].checked();
            for (size_t k = groupStart; k < i; ++k)
                into.children.push_back(Item(items[k], choices, groupChecked));
            if (i < items.size())
                into.children.push_back(Item(items[i], false, false));
            groupStart = i + 1;
        }
    }

    MenuNode Item(const MenuItemView& item, bool choices, bool groupChecked)
    {
        MenuNode n;
        n.id = IdFor(item);
        n.text = item.text;
        n.separator = item.separator();
        if (n.separator)
            return n;
        n.label = DbusMenuLabel(item.text);
        n.enabled = !item.grayed();
        n.submenu = !item.submenu.empty();
        if (n.submenu) {
            Level(item.submenu, true, n);
            return n;
        }
        n.command = item.id;
        n.checked = item.checked();
        auto remembered = memory.find(item.id);
        n.toggle = choices               ? Toggle::Radio
            : groupChecked               ? Toggle::Check
            : remembered != memory.end() ? remembered->second
                                         : Toggle::Plain;
        if (n.toggle != Toggle::Plain)
            memory[item.id] = n.toggle;
        return n;
    }
};

}  // namespace

std::string DbusMenuLabel(const std::string& text)
{
    std::string accelerator;
    size_t mnemonic = std::string::npos;
    const std::string shown = ShownLabel(text, &accelerator, &mnemonic);
    std::string out;
    for (size_t i = 0; i < shown.size(); ++i) {
        if (i == mnemonic)
            out += '_';
        out += shown[i];
        if (shown[i] == '_')
            out += '_';
    }
    return out;
}

MenuNode BuildLayout(const std::vector<MenuItemView>& items, ToggleMemory& memory)
{
    Builder builder{memory, FirstOwnId, {}};
    MenuNode root;
    root.submenu = true;
    builder.Level(items, false, root);
    return root;
}

namespace {

int ConstProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*, sd_bus_error*)
{
    const std::string name = property;
    if (name == "Version")
        return sd_bus_message_append(reply, "u", 3u);
    if (name == "TextDirection")
        return sd_bus_message_append(reply, "s", "ltr");
    if (name == "Status")
        return sd_bus_message_append(reply, "s", "normal");
    return sd_bus_message_append(reply, "as", 0);  // IconThemePath
}

}  // namespace

const sd_bus_vtable* MenuExport::Vtable()
{
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Version", "u", ConstProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("TextDirection", "s", ConstProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Status", "s", ConstProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconThemePath", "as", ConstProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD_WITH_ARGS("GetLayout", SD_BUS_ARGS("i", parentId, "i", recursionDepth, "as", propertyNames),
                                SD_BUS_RESULT("u", revision, "(ia{sv}av)", layout), GetLayout, 0),
        SD_BUS_METHOD_WITH_ARGS("GetGroupProperties", SD_BUS_ARGS("ai", ids, "as", propertyNames),
                                SD_BUS_RESULT("a(ia{sv})", properties), GetGroupProperties, 0),
        SD_BUS_METHOD_WITH_ARGS("GetProperty", SD_BUS_ARGS("i", id, "s", name), SD_BUS_RESULT("v", value), GetProperty,
                                0),
        SD_BUS_METHOD_WITH_ARGS("Event", SD_BUS_ARGS("i", id, "s", eventId, "v", data, "u", timestamp),
                                SD_BUS_NO_RESULT, Event, 0),
        SD_BUS_METHOD_WITH_ARGS("EventGroup", SD_BUS_ARGS("a(isvu)", events), SD_BUS_RESULT("ai", idErrors), EventGroup,
                                0),
        SD_BUS_METHOD_WITH_ARGS("AboutToShow", SD_BUS_ARGS("i", id), SD_BUS_RESULT("b", needUpdate), AboutToShow, 0),
        SD_BUS_METHOD_WITH_ARGS("AboutToShowGroup", SD_BUS_ARGS("ai", ids),
                                SD_BUS_RESULT("ai", updatesNeeded, "ai", idErrors), AboutToShowGroup, 0),
        SD_BUS_SIGNAL_WITH_ARGS("ItemsPropertiesUpdated",
                                SD_BUS_ARGS("a(ia{sv})", updatedProps, "a(ias)", removedProps), 0),
        SD_BUS_SIGNAL_WITH_ARGS("LayoutUpdated", SD_BUS_ARGS("u", revision, "i", parent), 0),
        SD_BUS_SIGNAL_WITH_ARGS("ItemActivationRequested", SD_BUS_ARGS("i", id, "u", timestamp), 0),
        SD_BUS_VTABLE_END};
    return table;
}

std::shared_ptr<MenuExport> MenuExport::Create(std::shared_ptr<Bus> bus, Owner owner,
                                               std::shared_ptr<ToggleMemory> memory)
{
    return std::make_shared<MenuExport>(std::move(bus), owner, std::move(memory));
}

MenuExport::MenuExport(std::shared_ptr<Bus> bus, Owner owner, std::shared_ptr<ToggleMemory> memory)
    : bus_(std::move(bus)), owner_(owner), memory_(std::move(memory))
{
    layout_.submenu = true;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_object_vtable(bus_->get(), &slot, MenuPath, MenuInterface, Vtable(), this) >= 0)
        vtable_.reset(slot);
}

MenuExport::~MenuExport()
{
    Detach();
}

void MenuExport::Detach()
{
    detached_ = true;
    vtable_.reset();
    std::vector<Kept> kept = std::move(kept_);
    Answer(kept);
}

const MenuNode* MenuExport::Find(std::int32_t id) const
{
    return FindIn(layout_, id);
}

void MenuExport::Keep(Kept kept)
{
    kept.revisionAsked = revision_;
    kept_.push_back(std::move(kept));
    RequestCapture();
}

void MenuExport::RequestCapture()
{
    if (taskPosted_ || detached_)
        return;
    std::weak_ptr<MenuExport> weak = weak_from_this();
    taskPosted_ = PostLayerTask(*CurrentQueue(), [weak] {
        if (auto self = weak.lock())
            self->RunCapture();
    });
}

void MenuExport::RunCapture()
{
    taskPosted_ = false;
    auto self = shared_from_this();  // the click may end the item; the state lives until we are done
    Capture capture;
    if (!choices_.empty()) {
        capture.choice = std::move(choices_.front());
        choices_.pop_front();
    } else {
        // Questions wait for the clicks before them to have acted: the host then
        // sees what its clicks changed.
        capture.kept = std::move(kept_);
        kept_.clear();
    }
    if (!detached_ && IsWindow(owner_.hwnd)) {
        captures_.push_back(&capture);
        const Owner owner = owner_;
        SendMessageA(owner.hwnd, owner.callbackMessage, owner.id, WM_RBUTTONDOWN);
        SendMessageA(owner.hwnd, owner.callbackMessage, owner.id, WM_RBUTTONUP);
        captures_.erase(std::find(captures_.begin(), captures_.end(), &capture));
    }
    if (!capture.tracked)
        Answer(capture.kept);
    if (!choices_.empty() || !kept_.empty())
        RequestCapture();
}

std::optional<UINT> MenuExport::Tracked(const MenuSnapshot& menu)
{
    if (captures_.empty() || captures_.back()->tracked)
        return std::nullopt;
    Capture& capture = *captures_.back();
    capture.tracked = true;
    SetLayout(BuildLayout(menu.items, *memory_));
    Answer(capture.kept);
    if (!capture.choice)
        return 0u;
    // What the host showed may be older than this menu: choose only the same item.
    std::function<UINT(const MenuNode&)> find = [&](const MenuNode& n) -> UINT {
        if (n.command == capture.choice->command && n.text == capture.choice->text && n.enabled && !n.separator &&
            !n.submenu)
            return n.command;
        for (const MenuNode& child : n.children)
            if (UINT id = find(child))
                return id;
        return 0;
    };
    const UINT chosen = find(layout_);
    RequestCapture();  // once the program has acted on it
    return chosen;
}

void MenuExport::SetLayout(MenuNode layout)
{
    if (layout == layout_)
        return;
    layout_ = std::move(layout);
    ++revision_;
    if (!detached_)
        sd_bus_emit_signal(bus_->get(), MenuPath, MenuInterface, "LayoutUpdated", "ui", revision_, 0);
}

void MenuExport::Answer(std::vector<Kept>& kept)
{
    for (Kept& k : kept) {
        sd_bus_message* reply = nullptr;
        if (sd_bus_message_new_method_return(k.call.get(), &reply) < 0)
            continue;
        Message owned(reply);
        int r = 0;
        switch (k.kind) {
        case Kept::Kind::Layout: {
            const MenuNode* node = Find(k.parent);
            if (node == nullptr) {
                sd_bus_reply_method_errorf(k.call.get(), UnknownItem, "no menu item %d", k.parent);
                continue;
            }
            r = sd_bus_message_append(reply, "u", revision_);
            if (r >= 0)
                r = AppendNode(reply, *node, k.depth, k.properties);
            break;
        }
        case Kept::Kind::AboutToShow:
            r = sd_bus_message_append(reply, "b", revision_ != k.revisionAsked ? 1 : 0);
            break;
        case Kept::Kind::AboutToShowGroup: {
            std::vector<std::int32_t> updates, errors;
            for (std::int32_t id : k.ids)
                (Find(id) ? updates : errors).push_back(id);
            if (revision_ == k.revisionAsked)
                updates.clear();
            r = sd_bus_message_append_array(reply, 'i', updates.data(), updates.size() * sizeof(std::int32_t));
            if (r >= 0)
                r = sd_bus_message_append_array(reply, 'i', errors.data(), errors.size() * sizeof(std::int32_t));
            break;
        }
        }
        if (r >= 0)
            sd_bus_send(nullptr, reply, nullptr);
    }
    kept.clear();
}

bool MenuExport::Clicked(std::int32_t id)
{
    const MenuNode* node = Find(id);
    if (node == nullptr)
        return false;
    if (node->command != 0 && node->enabled && !node->separator && !node->submenu) {
        choices_.push_back(Choice{node->command, node->text});
        RequestCapture();
    }
    return true;
}

int MenuExport::KeepCall(sd_bus_message* m, void* self, Kept k, int readResult)
{
    if (readResult < 0)
        return readResult;
    k.call = sni::Keep(m);
    static_cast<MenuExport*>(self)->Keep(std::move(k));
    return 1;  // answered later
}

int MenuExport::GetLayout(sd_bus_message* m, void* self, sd_bus_error*)
{
    Kept k;
    k.kind = Kept::Kind::Layout;
    int r = sd_bus_message_read(m, "ii", &k.parent, &k.depth);
    if (r >= 0)
        r = ReadStrings(m, &k.properties);
    return KeepCall(m, self, std::move(k), r);
}

int MenuExport::AboutToShow(sd_bus_message* m, void* self, sd_bus_error*)
{
    Kept k;
    k.kind = Kept::Kind::AboutToShow;
    int r = sd_bus_message_read(m, "i", &k.parent);
    return KeepCall(m, self, std::move(k), r);
}

int MenuExport::AboutToShowGroup(sd_bus_message* m, void* self, sd_bus_error*)
{
    Kept k;
    k.kind = Kept::Kind::AboutToShowGroup;
    int r = ReadIds(m, &k.ids);
    return KeepCall(m, self, std::move(k), r);
}

int MenuExport::GetGroupProperties(sd_bus_message* m, void* self, sd_bus_error*)
{
    auto* menu = static_cast<MenuExport*>(self);
    std::vector<std::int32_t> ids;
    std::vector<std::string> want;
    int r = ReadIds(m, &ids);
    if (r >= 0)
        r = ReadStrings(m, &want);
    if (r < 0)
        return r;
    return Reply(m, [&](sd_bus_message* reply) {
        r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
        std::function<void(const MenuNode&)> add = [&](const MenuNode& n) {
            if (r >= 0 && (ids.empty() || std::find(ids.begin(), ids.end(), n.id) != ids.end())) {
                r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
                if (r >= 0)
                    r = sd_bus_message_append(reply, "i", n.id);
                if (r >= 0)
                    r = AppendProperties(reply, n, want);
                if (r >= 0)
                    r = sd_bus_message_close_container(reply);
            }
            for (const MenuNode& child : n.children)
                add(child);
        };
        add(menu->layout_);
        return r < 0 ? r : sd_bus_message_close_container(reply);
    });
}

const MenuNode* MenuExport::ReadItem(sd_bus_message* m, std::string* text, int* r, sd_bus_error* error) const
{
    std::int32_t id = 0;
    const char* name = nullptr;
    *r = sd_bus_message_read(m, "is", &id, &name);
    if (*r < 0)
        return nullptr;
    *text = name;
    const MenuNode* node = Find(id);
    if (node == nullptr)
        *r = sd_bus_error_setf(error, UnknownItem, "no menu item %d", id);
    return node;
}

int MenuExport::GetProperty(sd_bus_message* m, void* self, sd_bus_error* error)
{
    std::string name;
    int r = 0;
    const MenuNode* node = static_cast<MenuExport*>(self)->ReadItem(m, &name, &r, error);
    if (node == nullptr)
        return r;
    for (const Property& p : PropertiesOf(*node))
        if (name == p.name)
            return Reply(m, [&](sd_bus_message* reply) { return AppendValue(reply, p); });
    return sd_bus_error_setf(error, UnknownItem, "menu item %d has no property %s", node->id, name.c_str());
}

int MenuExport::Event(sd_bus_message* m, void* self, sd_bus_error* error)
{
    auto* menu = static_cast<MenuExport*>(self);
    std::string kind;
    int r = 0;
    const MenuNode* node = menu->ReadItem(m, &kind, &r, error);
    if (node == nullptr)
        return r;
    if (kind == "clicked")
        menu->Clicked(node->id);
    return sd_bus_reply_method_return(m, "");
}

int MenuExport::EventGroup(sd_bus_message* m, void* self, sd_bus_error*)
{
    auto* menu = static_cast<MenuExport*>(self);
    std::vector<std::int32_t> errors;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    while (r > 0) {
        r = sd_bus_message_enter_container(m, 'r', "isvu");
        if (r <= 0)
            break;
        std::int32_t id = 0;
        const char* kind = nullptr;
        std::uint32_t time = 0;
        r = sd_bus_message_read(m, "is", &id, &kind);
        if (r >= 0)
            r = sd_bus_message_skip(m, "v");
        if (r >= 0)
            r = sd_bus_message_read(m, "u", &time);
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
        if (r < 0)
            return r;
        if (menu->Find(id) == nullptr)
            errors.push_back(id);
        else if (std::string(kind) == "clicked")
            menu->Clicked(id);
        r = 1;
    }
    if (r < 0)
        return r;
    return Reply(m, [&](sd_bus_message* reply) {
        return sd_bus_message_append_array(reply, 'i', errors.data(), errors.size() * sizeof(std::int32_t));
    });
}

}  // namespace win32::gui::sni
