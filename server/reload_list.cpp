/*
 * Runs each registered reload in order. Success is reported on the console and failure on standard
 * error, and each item's callback, if any, is told the outcome.
 */
#include "server/reload_list.hpp"

#include "text/console.hpp"

#include <cstdio>
#include <exception>

void ReloadList::reload_all() const {
    if (items_.empty()) {
        console::print("Reload requested: nothing to reload");
        return;
    }
    for (const Item& item : items_) {
        bool loaded = false;
        // A failing item is reported and the remaining items still reload; only std::exception is
        // caught here, and anything else propagates.
        try {
            console::print(item.reload());
            loaded = true;
        } catch (const std::exception& e) {
            // In line with the console's own order: what came before is out first.
            console::flush();
            std::fprintf(stderr, "simple_server: %s reload failed, still serving with the current %s: %s\n",
                         item.name.c_str(), item.name.c_str(), e.what());
        }
        if (item.outcome) item.outcome(loaded);
    }
}
