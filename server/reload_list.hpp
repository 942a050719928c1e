#pragma once

// What SIGHUP re-reads without dropping anyone: a list of reloadable things,
// each of which loads its new state on the side and puts it in use only when
// it loaded whole. The certificate pair is the first; secrets read from files
// join the same way.

#include <functional>
#include <string>
#include <vector>

class ReloadList {
public:
    struct Item {
        std::string name;  // for the console: "certificate"
        /// Loads and puts in use; gives a console line naming what was
        /// loaded, or throws with the reason (the old state then stays).
        std::function<std::string()> reload;
        /// Told each outcome (for the metrics); may be empty.
        std::function<void(bool loaded)> outcome;
    };

    void add(Item item) { items_.push_back(std::move(item)); }

    /// Reloads every item in turn: one line per item, on standard output when
    /// it loaded and on standard error when it did not (as the certificate
    /// watcher reports); a line saying so when there is nothing to reload.
    void reload_all() const;

private:
    std::vector<Item> items_;
};
