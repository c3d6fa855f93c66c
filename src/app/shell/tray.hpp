#pragma once
// The tray icon. The real backend is libayatana-appindicator3, loaded at run time: without it
// the application simply has no tray. TrayBackend is the seam; FakeTrayBackend serves tests of
// the menu logic.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace klv::shell::tray {

struct MenuItem {
    enum class Kind { Action, Check, Separator, Submenu };
    Kind kind = Kind::Action;
    std::string id;  // handed to the activation callback; unique within one menu
    std::string label;
    bool enabled = true;
    bool checked = false;            // Check items
    std::vector<MenuItem> children;  // Submenu items
};

// Called on the event-loop thread with the id of the chosen item.
using OnActivate = std::function<void(const std::string& id)>;

// What happens to the icon itself (not its menu).
enum class IconEvent {
    LeftPress,
    LeftRelease,
    RightPress,
    RightRelease,
    MiddleClick,
    DoubleClick,
    Enter,
    Move,
    Leave
};
// Called on the event-loop thread for every icon event the desktop reports.
using OnIconEvent = std::function<void(IconEvent event)>;

class TrayBackend {
  public:
    virtual ~TrayBackend() = default;
    // Shows the icon. `id` names the application to the desktop; `icon` is an icon name or path.
    virtual Status create(const std::string& id, const std::string& icon,
                          const std::string& title) = 0;
    // Replaces the whole menu.
    virtual Status set_menu(const std::vector<MenuItem>& items, OnActivate on_activate) = 0;
    virtual Status set_title(const std::string& title) = 0;
    // Acts as if the user chose the item; false when no enabled item has that id.
    virtual bool activate(const std::string& id) = 0;
    // Receives the icon's own events.
    virtual Status set_icon_handler(OnIconEvent on_icon) = 0;
    // The item that the icon's activation stands for (with AppIndicator: the middle click, its
    // "secondary activation"); kept across menu replacements. Empty: none.
    virtual Status set_activate_item(const std::string& id) = 0;
};

// Event-loop thread. Fails when libayatana-appindicator3 cannot be loaded.
//
// AppIndicator reports no plain clicks: the indicator host keeps the buttons for the menu. What it
// hands the application is the secondary activation (the middle button), which chooses the
// activation item as if it were picked from the menu, and the scroll wheel over the icon, which
// is reported as pointer movement (IconEvent::Move).
Result<std::unique_ptr<TrayBackend>> appindicator_backend();

class FakeTrayBackend : public TrayBackend {
  public:
    Status create(const std::string& id, const std::string& icon,
                  const std::string& title) override;
    Status set_menu(const std::vector<MenuItem>& items, OnActivate on_activate) override;
    Status set_title(const std::string& title) override;
    bool activate(const std::string& id) override;
    Status set_icon_handler(OnIconEvent on_icon) override;
    Status set_activate_item(const std::string& id) override;
    // Acts as if the desktop reported the event on the icon; false without a handler.
    bool icon_event(IconEvent event);
    // Acts as the desktop's secondary activation does for the real backend: the activation item
    // is chosen. False without an enabled activation item.
    bool secondary_activate();

    bool created = false;
    std::string id;
    std::string icon;
    std::string title;
    std::vector<MenuItem> menu;
    int menu_updates = 0;
    Status next_failure;  // returned (once) by the next call when it holds an error

    std::string activate_item;

  private:
    OnActivate on_activate_;
    OnIconEvent on_icon_;
};

// The item with `id` anywhere in the menu, or nullptr.
const MenuItem* find_item(const std::vector<MenuItem>& items, const std::string& id);

}  // namespace klv::shell::tray
