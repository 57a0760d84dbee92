/*
 * Builds the overlay's menus as plain values, each call returning a fresh one: fixed menus, lists
 * made from a status snapshot or script names, and a connection error. Nothing here runs an
 * action; an item carries an Action code, plus a Value or a submenu where the choice needs one. A
 * list with no entries gets an inert line in parentheses, so it never shows Back alone.
 * ShortcutMatches compares a typed byte with an item's shortcut.
 */
#include "internal/overlay/menu.h"

namespace zelk::overlay {

namespace {

MenuItem item(std::string label, char32_t shortcut, Action act) {
  return MenuItem{std::move(label), shortcut, act, nullptr, {}};
}

// Shares Action::Close with the "Close" items; only the label and the shortcut differ.
MenuItem back() { return item("Back", 'b', Action::Close); }

}  // namespace

// Shortcuts need to be unique only within one menu: 'x' opens Proxies here and means "Stop..."
// inside it, while 'b' is the bash command here and Back in both submenus.
Menu MainMenu() {
  auto processes = std::make_shared<Menu>(
      Menu{"Processes", {item("List all", 'l', Action::ListProcesses), back()}});
  auto proxies = std::make_shared<Menu>(Menu{"Proxies",
                                             {item("List all", 'l', Action::ListProxies),
                                              item("Start new...", 's', Action::StartProxy),
                                              item("Stop...", 'x', Action::StopProxy), back()}});
  // Action::None because the submenu is what this item leads to.
  MenuItem procItem = item("Processes", 'p', Action::None);
  procItem.SubMenu = processes;
  MenuItem proxyItem = item("Proxies", 'x', Action::None);
  proxyItem.SubMenu = proxies;
  return Menu{"zelk",
              {item("Run script...", 'r', Action::RunScript), item("Bash command...", 'b', Action::BashCommand),
               procItem, proxyItem, item("View logs", 'l', Action::ViewLogs),
               item("Summarize status", 'm', Action::Summarize), item("Refresh status", 's', Action::RefreshStatus),
               item("Toggle indicator", 'i', Action::ToggleIndicator),
               item("Cancel typing", 't', Action::CancelTyping), item("Close", 'q', Action::Close)}};
}

Menu DisconnectedMenu() {
  return Menu{"zelk (disconnected)",
              {item("Connect to daemon", 'c', Action::ConnectDaemon),
               item("Toggle indicator", 'i', Action::ToggleIndicator),
               item("Cancel typing", 't', Action::CancelTyping), item("Close", 'q', Action::Close)}};
}

Menu ProcessListMenu(const Status& status) {
  Menu m{"Processes", {}};
  for (const auto& p : status.Processes) {
    std::string label = p.ID + (p.State == "running" ? " (running)" : " (" + p.State + ")");
    // Shortcut 0 matches no key, so an entry cannot clash with Back's 'b' however long the list
    // is.
    MenuItem it = item(std::move(label), 0, Action::PickViewProcess);
    // The label is decorated with the state, so the bare ID travels in Value for the action to
    // use.
    it.Value = p.ID;
    m.Items.push_back(std::move(it));
  }
  if (status.Processes.empty()) m.Items.push_back(item("(no processes)", 0, Action::None));
  m.Items.push_back(back());
  return m;
}

Menu ProxyListMenu(const Status& status) {
  Menu m{"Proxies", {}};
  for (const auto& p : status.Proxies) {
    std::string label = p.ID + " \u2192 " + p.TargetURL;
    if (p.HasErrors) label += " \u26a0";
    // Display only: no action and no Value, unlike the same proxies in StopProxyMenu.
    m.Items.push_back(item(std::move(label), 0, Action::None));
  }
  if (status.Proxies.empty()) m.Items.push_back(item("(no proxies)", 0, Action::None));
  m.Items.push_back(back());
  return m;
}

Menu StopProxyMenu(const Status& status) {
  Menu m{"Stop proxy", {}};
  for (const auto& p : status.Proxies) {
    MenuItem it = item(p.ID + " \u2192 " + p.TargetURL, 0, Action::PickStopProxy);
    it.Value = p.ID;
    m.Items.push_back(std::move(it));
  }
  if (status.Proxies.empty()) m.Items.push_back(item("(no proxies)", 0, Action::None));
  m.Items.push_back(back());
  return m;
}

Menu ScriptMenu(const std::vector<std::string>& scripts) {
  Menu m{"Run script", {}};
  for (const auto& s : scripts) {
    MenuItem it = item(s, 0, Action::PickScript);
    it.Value = s;
    m.Items.push_back(std::move(it));
  }
  if (scripts.empty()) m.Items.push_back(item("(no scripts detected)", 0, Action::None));
  m.Items.push_back(back());
  return m;
}

Menu ErrorMenu(const std::string& message) {
  std::string text = message;
  // Counts bytes, not characters: 57 kept plus three dots make 60. If a three-byte character fills
  // bytes 56 to 58, byte 57 is a continuation byte, so the cut moves back to 56 and the text ends
  // up 59 bytes long.
  if (text.size() > 60) {
    // Cut on a character boundary: never inside a UTF-8 sequence.
    size_t cut = 57;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "...";
  }
  return Menu{"Connection Failed",
              {item(std::move(text), 0, Action::None), item("Retry", 'r', Action::ConnectDaemon), back()}};
}

bool ShortcutMatches(char32_t shortcut, char key) {
  // Without this, a typed NUL byte would equal the "no shortcut" value and select such items.
  if (shortcut == 0) return false;
  // Through unsigned char first: where char is signed, a byte above 0x7F would otherwise widen to
  // a huge value.
  auto k = static_cast<char32_t>(static_cast<unsigned char>(key));
  if (shortcut == k) return true;
  auto isLetter = [](char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // Setting bit 0x20 folds case for ASCII letters only; without the letter checks '[' (0x5B) would
  // match '{' (0x7B).
  return isLetter(shortcut) && isLetter(k) && (shortcut | 0x20) == (k | 0x20);
}

}  // namespace zelk::overlay
