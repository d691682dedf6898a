// Turns the Metal kernel sources into one C++ file for the test build, and
// checks their argument indices against the binding table.
//
//   msl_glue OUTPUT.cpp BINDINGS.txt KERNEL.metal...
//
// Each source is wrapped in a namespace of its own, with `device T *` turned
// into a bounds-checked pointer, threadgroup arrays declared in a body into
// storage shared by the threadgroup, and attributes removed. After the
// sources comes one glue function per kernel that takes each argument from
// the encoder's bindings by its [[buffer(n)]] / [[threadgroup(n)]] index or
// from the thread's position by its attribute, the alignment of the element
// type each `device T *` argument reads (the runtime checks every binding's
// offset against it), and the kernel list.
//
// The binding table has one line per kernel: the name, then `index:argument`
// for every buffer index and `tINDEX:argument` for every threadgroup index.
// Every kernel must be in the table with exactly those indices and names.
#include <stdio.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

int failures = 0;

void fail(const std::string &text) {
    fprintf(stderr, "msl_glue: %s\n", text.c_str());
    failures++;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail("cannot read " + path);
        return "";
    }
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string strip_comments(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text.compare(i, 2, "//") == 0) {
            while (i < text.size() && text[i] != '\n') i++;
            out += '\n';
        } else if (text.compare(i, 2, "/*") == 0) {
            const size_t end = text.find("*/", i + 2);
            i = end == std::string::npos ? text.size() : end + 1;
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string trim(const std::string &text) {
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return "";
    const size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

size_t matching(const std::string &text, size_t open, char left, char right) {
    int depth = 0;
    for (size_t i = open; i < text.size(); i++) {
        if (text[i] == left) depth++;
        if (text[i] == right && --depth == 0) return i;
    }
    return std::string::npos;
}

std::vector<std::string> split_parameters(const std::string &list) {
    std::vector<std::string> out;
    int depth = 0;
    std::string current;
    for (char c : list) {
        if (c == '(' || c == '<' || c == '[') depth++;
        if (c == ')' || c == '>' || c == ']') depth--;
        if (c == ',' && depth == 0) {
            out.push_back(trim(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!trim(current).empty()) out.push_back(trim(current));
    return out;
}

struct parameter_t {
    std::string type;       // as written, without the attribute
    std::string name;
    std::string attribute;  // "buffer", "threadgroup" or a built-in position name
    int index = -1;
};

struct kernel_t {
    std::string name;
    std::string space;  // namespace of its source
    std::vector<parameter_t> parameters;
    bool cooperative = false;
};

bool uses_cooperation(const std::string &text) {
    return text.find("threadgroup_barrier") != std::string::npos ||
           text.find("simdgroup_barrier") != std::string::npos || text.find("simd_") != std::string::npos;
}

// `device T *` (T possibly const): a pointer into a bound buffer.
const std::regex &device_pointer() {
    static const std::regex pattern(R"(^device\s+((?:const\s+)?[A-Za-z_][A-Za-z_0-9]*)\s*\*$)");
    return pattern;
}

// The argument expression for one parameter in the glue.
std::string argument(const kernel_t &kernel, const parameter_t &p) {
    static const std::regex constant_reference(R"(^constant\s+([A-Za-z_][A-Za-z_0-9]*)\s*&$)");
    static const std::regex group_pointer(R"(^threadgroup\s+([A-Za-z_][A-Za-z_0-9]*)\s*\*$)");
    std::smatch m;
    const std::string where = kernel.name + " argument " + p.name;
    if (p.attribute == "buffer") {
        if (std::regex_match(p.type, m, device_pointer())) return "launch.buffer<" + m[1].str() + ">(" + std::to_string(p.index) + ")";
        if (std::regex_match(p.type, m, constant_reference)) return "launch.scalar<" + m[1].str() + ">(" + std::to_string(p.index) + ")";
        fail(where + ": a buffer argument is `device T *` or `constant T &`, not `" + p.type + "`");
        return "{}";
    }
    if (p.attribute == "threadgroup") {
        if (std::regex_match(p.type, m, group_pointer)) return "launch.group_memory<" + m[1].str() + ">(" + std::to_string(p.index) + ")";
        fail(where + ": threadgroup memory is `threadgroup T *`");
        return "{}";
    }
    static const std::set<std::string> positions = {
        "thread_position_in_grid", "thread_position_in_threadgroup", "threadgroup_position_in_grid",
        "threads_per_threadgroup", "threadgroups_per_grid", "threads_per_grid", "thread_index_in_threadgroup",
        "thread_index_in_simdgroup", "simdgroup_index_in_threadgroup", "threads_per_simdgroup",
        "simdgroups_per_threadgroup"};
    if (positions.count(p.attribute) == 0) {
        fail(where + ": unknown attribute " + p.attribute);
        return "{}";
    }
    return "msl_position<" + p.type + ">(ids." + p.attribute + ")";
}

std::map<std::string, std::map<std::string, std::string>> read_bindings(const std::string &path) {
    std::map<std::string, std::map<std::string, std::string>> table;
    std::istringstream lines(read_file(path));
    std::string line;
    while (std::getline(lines, line)) {
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        std::istringstream words(line);
        std::string name, entry;
        words >> name;
        if (table.count(name)) fail("binding table lists " + name + " twice");
        auto &row = table[name];
        while (words >> entry) {
            const size_t colon = entry.find(':');
            if (colon == std::string::npos) {
                fail("binding table entry `" + entry + "` of " + name + " is not index:argument");
                continue;
            }
            row[entry.substr(0, colon)] = entry.substr(colon + 1);
        }
    }
    return table;
}

void check_bindings(const kernel_t &kernel, const std::map<std::string, std::map<std::string, std::string>> &table) {
    auto row = table.find(kernel.name);
    if (row == table.end()) {
        fail(kernel.name + " is not in the binding table");
        return;
    }
    std::map<std::string, std::string> found;
    for (const parameter_t &p : kernel.parameters) {
        if (p.attribute == "buffer") found[std::to_string(p.index)] = p.name;
        if (p.attribute == "threadgroup") found["t" + std::to_string(p.index)] = p.name;
    }
    for (const auto &[index, name] : row->second) {
        auto it = found.find(index);
        if (it == found.end()) fail(kernel.name + ": index " + index + " (" + name + ") is not bound by the kernel");
        else if (it->second != name) fail(kernel.name + ": index " + index + " is `" + it->second + "`, the table says `" + name + "`");
    }
    for (const auto &[index, name] : found) {
        if (row->second.count(index) == 0) fail(kernel.name + ": index " + index + " (" + name + ") is not in the table");
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: msl_glue OUTPUT.cpp BINDINGS.txt KERNEL.metal...\n");
        return 2;
    }
    const auto table = read_bindings(argv[2]);
    std::ostringstream out;
    out << "// Generated by msl_glue from the Metal kernel sources. Do not edit.\n"
           "#include <metal_stdlib>\n"
           "using namespace metal;\n"
           "#pragma GCC diagnostic ignored \"-Wunused-parameter\"\n"
           "#pragma GCC diagnostic ignored \"-Wunused-function\"\n"
           "template <class T> T msl_position(msl_uint3 v);\n"
           "template <> inline uint msl_position<uint>(msl_uint3 v) { return v.x; }\n"
           "template <> inline uint2 msl_position<uint2>(msl_uint3 v) { return {v.x, v.y}; }\n"
           "template <> inline uint3 msl_position<uint3>(msl_uint3 v) { return uint3(v); }\n"
           "template <class T> T msl_position(uint v) { return (T)v; }\n";
    std::vector<kernel_t> kernels;
    std::set<std::string> names;
    const std::regex kernel_head(R"(kernel\s+void\s+([A-Za-z_][A-Za-z_0-9]*)\s*\()");
    const std::regex attribute(R"(\[\[\s*([A-Za-z_]+)\s*(?:\(\s*(\d+)\s*\))?\s*\]\])");
    for (int f = 3; f < argc; f++) {
        const std::string path = argv[f];
        std::string text = strip_comments(read_file(path));
        std::string stem = path.substr(path.find_last_of('/') + 1);
        stem = "msl_" + stem.substr(0, stem.find('.'));
        // Kernels and their parameters.
        std::string helpers = text;
        for (std::sregex_iterator it(text.begin(), text.end(), kernel_head), end; it != end; ++it) {
            kernel_t kernel;
            kernel.name = (*it)[1];
            kernel.space = stem;
            const size_t open = it->position() + it->length() - 1;
            const size_t close = matching(text, open, '(', ')');
            const size_t body_open = text.find('{', close);
            const size_t body_close = matching(text, body_open, '{', '}');
            if (close == std::string::npos || body_close == std::string::npos) {
                fail(path + ": kernel " + kernel.name + " is not closed");
                continue;
            }
            const std::string body = text.substr(body_open, body_close - body_open + 1);
            kernel.cooperative = uses_cooperation(body);
            helpers.replace(body_open, body.size(), std::string(body.size(), ' '));
            for (const std::string &raw : split_parameters(text.substr(open + 1, close - open - 1))) {
                parameter_t p;
                std::smatch m;
                if (!std::regex_search(raw, m, attribute)) {
                    fail(kernel.name + ": parameter `" + raw + "` has no attribute");
                    continue;
                }
                p.attribute = m[1];
                if (m[2].matched) p.index = std::stoi(m[2]);
                const std::string declaration = trim(raw.substr(0, m.position()));
                const size_t name_start = declaration.find_last_of(" *&") + 1;
                p.name = declaration.substr(name_start);
                p.type = trim(declaration.substr(0, name_start));
                kernel.parameters.push_back(p);
            }
            if (!names.insert(kernel.name).second) fail("kernel " + kernel.name + " is defined twice");
            kernels.push_back(kernel);
        }
        // Helper functions that cooperate make every kernel of the file do so.
        if (uses_cooperation(helpers)) {
            for (kernel_t &k : kernels) k.cooperative = k.cooperative || k.space == stem;
        }
        // The source as C++.
        text = std::regex_replace(text, std::regex(R"(#include\s*<metal_stdlib>)"), "");
        text = std::regex_replace(text, std::regex(R"(using\s+namespace\s+metal\s*;)"), "");
        text = std::regex_replace(text, std::regex(R"(\[\[[^\]]*\]\])"), "");
        text = std::regex_replace(text, std::regex(R"(\bdevice\s+((?:const\s+)?[A-Za-z_][A-Za-z_0-9]*)\s*\*)"),
                                  "device_ptr<$1> ");
        text = std::regex_replace(text, std::regex(R"(\bthreadgroup\s+([A-Za-z_][A-Za-z_0-9]*)\s+([A-Za-z_][A-Za-z_0-9]*)\s*\[)"),
                                  "static $1 $2[");
        text = std::regex_replace(text, std::regex(R"(\bkernel\s+void\b)"), "static void");
        out << "\n// ---- " << path.substr(path.find_last_of('/') + 1) << "\nnamespace " << stem << " {\n"
            << text << "\n}  // namespace " << stem << "\n";
    }
    for (const kernel_t &kernel : kernels) check_bindings(kernel, table);
    for (const auto &[name, row] : table) {
        if (names.count(name) == 0) fail(name + " is in the binding table but no source defines it");
    }
    out << "\n// ---- Glue\n";
    for (const kernel_t &kernel : kernels) {
        // Inside the kernel's namespace, so the types of its source resolve.
        out << "namespace " << kernel.space << " {\nstatic void glue_" << kernel.name
            << "(const msl_launch_t &launch, const msl_thread_t &ids) {\n    " << kernel.name << "(";
        for (size_t i = 0; i < kernel.parameters.size(); i++) {
            out << (i ? ",\n        " : "") << argument(kernel, kernel.parameters[i]);
        }
        out << ");\n}\n";
        // The element alignment of every buffer index that a device pointer reads.
        std::vector<std::string> alignments;
        for (const parameter_t &p : kernel.parameters) {
            std::smatch m;
            if (p.attribute != "buffer" || p.index < 0 || !std::regex_match(p.type, m, device_pointer())) continue;
            if (alignments.size() <= static_cast<size_t>(p.index)) alignments.resize(p.index + 1, "0");
            alignments[p.index] = "alignof(" + m[1].str() + ")";
        }
        out << "static const uint8_t alignments_" << kernel.name << "[MSL_MAX_BINDINGS] = {";
        for (size_t i = 0; i < alignments.size(); i++) out << (i ? ", " : "") << alignments[i];
        out << "};\n}  // namespace " << kernel.space << "\n";
    }
    out << "\nconst msl_kernel_t msl_kernels[] = {\n";
    for (const kernel_t &kernel : kernels) {
        out << "    {\"" << kernel.name << "\", " << kernel.space << "::glue_" << kernel.name << ", " << (kernel.cooperative ? "true" : "false")
            << ", " << kernel.space << "::alignments_" << kernel.name << "},\n";
    }
    out << "    {nullptr, nullptr, false, nullptr},\n};\n";
    if (failures) return 1;
    std::ofstream file(argv[1], std::ios::binary);
    file << out.str();
    return file ? 0 : 1;
}
