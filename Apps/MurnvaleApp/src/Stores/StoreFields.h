// The stores' field writer: assigns and notifies only on a real change.
#pragma once

#include <utility>

namespace murnvale::app {

template <class Store, class T, class Signal>
void assignNotifying(Store* store, T& field, T value, Signal signal) {
    if (field == value) return;
    field = std::move(value);
    (store->*signal)();
}

}  // namespace murnvale::app
