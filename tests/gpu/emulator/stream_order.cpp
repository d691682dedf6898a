// Stream order of device memory in the fake CUDA runtime: see stream_order.h.
#include "gpu/emulator/stream_order.h"

#include <array>
#include <map>
#include <string>
#include <vector>

#include "gpu/emulator/fiber_group.h"

namespace kr_cuda_emu {
namespace {

typedef std::vector<uint64_t> vector_clock_t;

// The last access of one kind from one stream: the stream's own clock value
// at that operation (0: none) and the operation's name.
struct last_access_t {
    uint64_t epoch = 0;
    std::string what;
};

struct order_state_t {
    std::map<cuda_rt_stream_t, size_t> stream_ids;  // live blocking streams; the legacy stream is id 0
    std::vector<vector_clock_t> clocks;                   // per stream id, including ended streams
    size_t current_stream = 0;
    vector_clock_t current_clock;
    std::string current_what;
    // allocation -> stream id -> kind -> last access
    std::map<uintptr_t, std::map<size_t, std::array<last_access_t, ACCESS_KINDS>>> accesses;
};

order_state_t &order() {
    static order_state_t state;
    return state;
}

void join(vector_clock_t &into, const vector_clock_t &from) {
    if (into.size() < from.size()) into.resize(from.size(), 0);
    for (size_t i = 0; i < from.size(); i++) {
        if (from[i] > into[i]) into[i] = from[i];
    }
}

const char *const access_names[ACCESS_KINDS] = {"allocation", "write", "read", "kernel read", "kernel write", "free"};

// Bit k set: an access of kind k must be ordered before an access of the
// indexed kind.
constexpr uint32_t all_kinds = (1u << ACCESS_KINDS) - 1;
constexpr uint32_t writes = 1u << ACCESS_ALLOCATE | 1u << ACCESS_WRITE;
const uint32_t must_follow[ACCESS_KINDS] = {
    0,                                  // allocate: the allocation is new
    all_kinds,                          // write
    writes | 1u << ACCESS_KERNEL_WRITE,  // read
    writes,                             // kernel read
    writes | 1u << ACCESS_READ,         // kernel write
    all_kinds,                          // free
};

// Streams are named by their place in the order of creation since the
// reset, from 0: for the backend, the index in its handle's stream array.
std::string stream_name(size_t id) { return id == 0 ? "the default stream" : "stream " + std::to_string(id - 1); }

}  // namespace

void stream_order_reset() {
    order_state_t &state = order();
    state.stream_ids.clear();
    state.clocks.assign(1, vector_clock_t(1, 0));
    state.current_stream = 0;
    state.current_clock.clear();
    state.current_what.clear();
    state.accesses.clear();
}

void stream_order_created(cuda_rt_stream_t stream) {
    order_state_t &state = order();
    if (state.clocks.empty()) stream_order_reset();
    state.stream_ids[stream] = state.clocks.size();
    state.clocks.push_back(vector_clock_t());
}

void stream_order_destroyed(cuda_rt_stream_t stream) { order().stream_ids.erase(stream); }

void stream_order_begin(cuda_rt_stream_t stream, const char *what) {
    order_state_t &state = order();
    if (state.clocks.empty()) stream_order_reset();
    size_t id = 0;
    if (stream != nullptr) {
        const auto found = state.stream_ids.find(stream);
        if (found == state.stream_ids.end()) kr_emu::fail("%s on %p, which is not a live stream", what, stream);
        id = found->second;
    }
    vector_clock_t &clock = state.clocks[id];
    if (id == 0) {
        // The legacy stream waits for the work of every blocking stream.
        for (size_t other = 1; other < state.clocks.size(); other++) join(clock, state.clocks[other]);
    } else {
        // A blocking stream waits for the legacy stream's work.
        join(clock, state.clocks[0]);
    }
    if (clock.size() <= id) clock.resize(id + 1, 0);
    clock[id]++;
    state.current_stream = id;
    state.current_clock = clock;
    state.current_what = what;
}

void stream_order_access(uintptr_t allocation, memory_access_t access) {
    order_state_t &state = order();
    auto &streams = state.accesses[allocation];
    if (access == ACCESS_ALLOCATE) streams.clear();
    const vector_clock_t &now = state.current_clock;
    for (const auto &[id, last] : streams) {
        if (id == state.current_stream) continue;
        const uint64_t seen = id < now.size() ? now[id] : 0;
        // Latest kinds first: a kernel is named rather than the allocation
        // before it.
        for (int kind = ACCESS_KINDS - 1; kind >= 0; kind--) {
            if ((must_follow[access] >> kind & 1u) == 0 || last[kind].epoch == 0 || last[kind].epoch <= seen) continue;
            kr_emu::fail("%s (%s) of device memory %p on %s may run before or during the %s (%s) on %s: "
                         "nothing orders the two streams, a race or a use after free on a device",
                         state.current_what.c_str(), access_names[access], reinterpret_cast<void *>(allocation),
                         stream_name(state.current_stream).c_str(), last[kind].what.c_str(), access_names[kind],
                         stream_name(id).c_str());
        }
    }
    if (access == ACCESS_FREE) {
        state.accesses.erase(allocation);
        return;
    }
    last_access_t &last = streams[state.current_stream][access];
    last.epoch = now[state.current_stream];
    last.what = state.current_what;
}

}  // namespace kr_cuda_emu
