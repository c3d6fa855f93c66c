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
};

// Event-loop thread. Fails when libayatana-appindicator3 cannot be loaded.
Result<std::unique_ptr<TrayBackend>> appindicator_backend();

class FakeTrayBackend : public TrayBackend {
  public:
    Status create(const std::string& id, const std::string& icon,
                  const std::string& title) override;
    Status set_menu(const std::vector<MenuItem>& items, OnActivate on_activate) override;
    Status set_title(const std::string& title) override;
    bool activate(const std::string& id) override;

    bool created = false;
    std::string id;
    std::string icon;
    std::string title;
    std::vector<MenuItem> menu;
    int menu_updates = 0;
    Status next_failure;  // returned (once) by the next call when it holds an error

  private:
    OnActivate on_activate_;
};

// The item with `id` anywhere in the menu, or nullptr.
const MenuItem* find_item(const std::vector<MenuItem>& items, const std::string& id);

}  // namespace klv::shell::tray
