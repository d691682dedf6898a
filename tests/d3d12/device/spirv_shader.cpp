// What the test device reads from and changes in a shader's SPIR-V: the
// resources it declares, and the grid-stride steps a lowered group clamp
// rewrites.
#include <stdint.h>

#include <algorithm>
#include <map>
#include <set>

#include "tests/d3d12/device/test_device_internal.h"

namespace {

constexpr uint32_t SPIRV_MAGIC = 0x07230203u;
constexpr size_t HEADER_WORDS = 5;
constexpr size_t BOUND_WORD = 3;

// Opcodes, decorations and storage classes used here.
constexpr uint32_t OP_TYPE_INT = 21;
constexpr uint32_t OP_TYPE_POINTER = 32;
constexpr uint32_t OP_CONSTANT = 43;
constexpr uint32_t OP_VARIABLE = 59;
constexpr uint32_t OP_DECORATE = 71;
constexpr uint32_t OP_MEMBER_DECORATE = 72;
constexpr uint32_t OP_IADD = 128;
constexpr uint32_t DECORATION_BUFFER_BLOCK = 3;
constexpr uint32_t DECORATION_NON_WRITABLE = 24;
constexpr uint32_t DECORATION_BINDING = 33;
constexpr uint32_t DECORATION_DESCRIPTOR_SET = 34;
constexpr uint32_t STORAGE_UNIFORM = 2;
constexpr uint32_t STORAGE_STORAGE_BUFFER = 12;

// The group limit the shaders are written for.
constexpr uint32_t GROUP_LIMIT = 65535;
// Threads per group along an axis are at most 1024.
constexpr uint32_t MAX_GROUP_THREADS = 1024;

// Calls `visit(opcode, operands, operand count, instruction offset)` for
// every instruction; false when the words are not a whole module.
template <typename Visit>
bool for_each_instruction(const uint32_t *words, size_t count, Visit visit) {
    if (count < HEADER_WORDS || words[0] != SPIRV_MAGIC) return false;
    for (size_t at = HEADER_WORDS; at < count;) {
        const uint32_t length = words[at] >> 16;
        if (length == 0 || at + length > count) return false;
        visit(words[at] & 0xFFFFu, words + at + 1, length - 1, at);
        at += length;
    }
    return true;
}

}  // namespace

bool spirv_shader_bindings(const uint32_t *words, size_t count, std::vector<shader_binding_t> *out) {
    out->clear();
    std::map<uint32_t, uint32_t> bindings, sets, pointee, variable_type, variable_storage;
    std::set<uint32_t> buffer_blocks, non_writable;
    const bool whole = for_each_instruction(words, count, [&](uint32_t op, const uint32_t *w, uint32_t n, size_t) {
        if (op == OP_DECORATE && n >= 2) {
            if (w[1] == DECORATION_BINDING && n >= 3) bindings[w[0]] = w[2];
            if (w[1] == DECORATION_DESCRIPTOR_SET && n >= 3) sets[w[0]] = w[2];
            if (w[1] == DECORATION_BUFFER_BLOCK) buffer_blocks.insert(w[0]);
            if (w[1] == DECORATION_NON_WRITABLE) non_writable.insert(w[0]);
        } else if (op == OP_MEMBER_DECORATE && n >= 3 && w[2] == DECORATION_NON_WRITABLE) {
            non_writable.insert(w[0]);
        } else if (op == OP_TYPE_POINTER && n >= 3) {
            pointee[w[0]] = w[2];
        } else if (op == OP_VARIABLE && n >= 3) {
            variable_type[w[1]] = w[0];
            variable_storage[w[1]] = w[2];
        }
    });
    if (!whole) return false;
    // Registers as the shaders are compiled: b0 at binding 0, u<i> at
    // 1 + i, t<j> after the last read-write buffer.
    int32_t uav_count = 0;
    for (const auto &[variable, binding] : bindings) {
        if (sets.count(variable) == 0 || sets[variable] != 0 || variable_storage.count(variable) == 0) return false;
        const uint32_t storage = variable_storage[variable];
        const uint32_t block = pointee[variable_type[variable]];
        shader_binding_t entry = {static_cast<int32_t>(binding), 0, 0};
        if (storage == STORAGE_STORAGE_BUFFER || (storage == STORAGE_UNIFORM && buffer_blocks.count(block))) {
            const bool read_only = non_writable.count(block) || non_writable.count(variable);
            entry.kind = read_only ? SHADER_RESOURCE_SRV : SHADER_RESOURCE_UAV;
            if (!read_only) uav_count++;
        } else if (storage == STORAGE_UNIFORM) {
            entry.kind = SHADER_RESOURCE_CBV;
        } else {
            return false;
        }
        out->push_back(entry);
    }
    std::sort(out->begin(), out->end(),
              [](const shader_binding_t &a, const shader_binding_t &b) { return a.binding < b.binding; });
    for (shader_binding_t &entry : *out) {
        entry.shader_register = entry.kind == SHADER_RESOURCE_CBV   ? entry.binding
                                : entry.kind == SHADER_RESOURCE_UAV ? entry.binding - 1
                                                                    : entry.binding - 1 - uav_count;
        if (entry.shader_register < 0) return false;
    }
    return true;
}

std::vector<uint32_t> spirv_lower_group_step(const uint32_t *words, size_t count, uint32_t clamp) {
    std::vector<uint32_t> result(words, words + count);
    // 32-bit integer constants that are k x 65535 for k up to 1024 threads.
    std::set<uint32_t> int_types;
    std::map<uint32_t, uint32_t> steps;  // constant id -> its k
    std::map<uint32_t, uint32_t> replacement;  // constant id -> new id
    uint32_t bound = count > BOUND_WORD ? words[BOUND_WORD] : 0;
    for_each_instruction(words, count, [&](uint32_t op, const uint32_t *w, uint32_t n, size_t) {
        if (op == OP_TYPE_INT && n >= 2 && w[1] == 32) int_types.insert(w[0]);
        if (op == OP_CONSTANT && n == 3 && int_types.count(w[0]) && w[2] != 0 && w[2] % GROUP_LIMIT == 0 &&
            w[2] / GROUP_LIMIT <= MAX_GROUP_THREADS) {
            steps[w[1]] = w[2] / GROUP_LIMIT;
        }
    });
    // A grid-stride step is such a constant added to an index; the same
    // value used otherwise (a 0xFFFF mask) stays.
    std::vector<std::pair<size_t, uint32_t>> uses;  // word offset of the operand, constant id
    for_each_instruction(words, count, [&](uint32_t op, const uint32_t *w, uint32_t n, size_t at) {
        if (op != OP_IADD || n != 4) return;
        for (uint32_t k = 2; k < 4; k++) {
            if (steps.count(w[k]) == 0) continue;
            if (replacement.count(w[k]) == 0) replacement[w[k]] = bound++;
            uses.push_back({at + 1 + k, w[k]});
        }
    });
    if (replacement.empty()) return result;
    for (const auto &[offset, id] : uses) result[offset] = replacement[id];
    // Each new constant goes right after the one it replaces.
    std::vector<uint32_t> rewritten(result.begin(), result.begin() + HEADER_WORDS);
    rewritten[BOUND_WORD] = bound;
    for_each_instruction(result.data(), result.size(), [&](uint32_t op, const uint32_t *w, uint32_t n, size_t at) {
        rewritten.insert(rewritten.end(), result.begin() + static_cast<ptrdiff_t>(at),
                         result.begin() + static_cast<ptrdiff_t>(at + 1 + n));
        if (op == OP_CONSTANT && replacement.count(w[1])) {
            rewritten.insert(rewritten.end(), {(4u << 16) | OP_CONSTANT, w[0], replacement[w[1]], steps[w[1]] * clamp});
        }
    });
    return rewritten;
}
