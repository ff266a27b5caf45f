#pragma once
// The persistence the overlay node is given: named binary values. The core's sealed
// store implements it; the node reads and writes it from its own threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace pelmora {

class stateStore {
public:
    virtual ~stateStore() = default;
    // The stored bytes, or an error of kind notFound whose message is "no state with
    // given ID" when the name is not stored.
    virtual result<std::vector<std::uint8_t>> ReadState(std::string_view name) = 0;
    // Stores a copy of the bytes; no value (as opposed to an empty one) removes the name.
    virtual result<void> WriteState(std::string_view name,
                                    std::optional<std::vector<std::uint8_t>> value) = 0;
    virtual std::string String() const = 0;
};

}  // namespace pelmora
