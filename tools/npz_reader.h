// Reader of numpy checkpoints: an .npz file is a zip archive of .npy files,
// one array per entry ("name.npy"). Entries may be stored or deflated (zlib,
// raw deflate); ZIP64 size fields are understood; every entry's CRC-32 is
// checked. Arrays must be little-endian float32 or float64 in C order and
// come out as float32 values, row-major.
//
// Everything read from the archive is checked against the bytes actually
// present before it is used as an offset or a size.
#pragma once

#include <stdint.h>
#include <string.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct npy_array_t {
    std::string name;            // entry name without ".npy"
    std::vector<int64_t> shape;  // empty for a scalar
    std::vector<float> values;   // product of shape, row-major

    int64_t dim(size_t i) const { return i < shape.size() ? shape[i] : 1; }
};

namespace npz_detail {

inline uint32_t le16(const uint8_t *p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8); }
inline uint32_t le32(const uint8_t *p) { return le16(p) | (le16(p + 2) << 16); }
inline uint64_t le64(const uint8_t *p) { return (uint64_t)le32(p) | ((uint64_t)le32(p + 4) << 32); }

inline bool fail(std::string *error, const std::string &what) {
    *error = what;
    return false;
}

// Value of `key` in a numpy header dictionary, as the raw text after the
// colon up to the next top-level comma (parentheses kept together).
inline bool header_field(const std::string &header, const std::string &key, std::string *value) {
    const std::string quoted[2] = {"'" + key + "'", "\"" + key + "\""};
    size_t at = std::string::npos;
    for (const std::string &q : quoted)
        if ((at = header.find(q)) != std::string::npos) {
            at += q.size();
            break;
        }
    if (at == std::string::npos) return false;
    at = header.find(':', at);
    if (at == std::string::npos) return false;
    at++;
    while (at < header.size() && header[at] == ' ') at++;
    size_t end = at;
    int depth = 0;
    while (end < header.size()) {
        const char c = header[end];
        if (c == '(') depth++;
        if (c == ')') depth--;
        if ((c == ',' && depth == 0) || c == '}') break;
        end++;
    }
    *value = header.substr(at, end - at);
    return true;
}

}  // namespace npz_detail

// Parses one .npy file held in memory.
inline bool parse_npy(const uint8_t *data, size_t size, npy_array_t *array, std::string *error) {
    using namespace npz_detail;
    if (size < 10 || memcmp(data, "\x93NUMPY", 6) != 0) return fail(error, "not a .npy file");
    const int major = data[6];
    size_t header_length, header_start;
    if (major == 1) {
        header_length = le16(data + 8);
        header_start = 10;
    } else if (major == 2 || major == 3) {
        if (size < 12) return fail(error, "cut .npy header");
        header_length = le32(data + 8);
        header_start = 12;
    } else {
        return fail(error, "unknown .npy version " + std::to_string(major));
    }
    if (header_length > size - header_start) return fail(error, "cut .npy header");
    const std::string header((const char *)data + header_start, header_length);
    std::string descr, fortran, shape_text;
    if (!header_field(header, "descr", &descr) || !header_field(header, "fortran_order", &fortran) ||
        !header_field(header, "shape", &shape_text))
        return fail(error, "incomplete .npy header: " + header);
    size_t element;
    if (descr == "'<f4'" || descr == "\"<f4\"")
        element = 4;
    else if (descr == "'<f8'" || descr == "\"<f8\"")
        element = 8;
    else
        return fail(error, "unsupported element type " + descr + " (float32 or float64 only)");
    if (fortran != "False") return fail(error, "Fortran-order arrays are not supported");
    // "(a, b, )" or "(a,)" or "()"
    array->shape.clear();
    uint64_t count = 1;
    const char *p = shape_text.c_str();
    if (*p != '(') return fail(error, "bad shape " + shape_text);
    p++;
    for (;;) {
        while (*p == ' ' || *p == ',') p++;
        if (*p == ')') break;
        char *end = nullptr;
        const long long dim = strtoll(p, &end, 10);
        if (end == p || dim < 0 || dim > (1ll << 40)) return fail(error, "bad shape " + shape_text);
        array->shape.push_back(dim);
        if (dim != 0 && count > (UINT64_C(1) << 40) / (uint64_t)dim) return fail(error, "shape too large");
        count *= (uint64_t)dim;
        p = end;
    }
    const size_t body = header_start + header_length;
    if (count > (size - body) / element) return fail(error, "cut .npy data");
    array->values.resize((size_t)count);
    const uint8_t *values = data + body;
    for (uint64_t i = 0; i < count; i++) {
        if (element == 4) {
            uint32_t bits = le32(values + 4 * i);
            memcpy(&array->values[i], &bits, 4);
        } else {
            uint64_t bits = le64(values + 8 * i);
            double value;
            memcpy(&value, &bits, 8);
            array->values[i] = (float)value;
        }
    }
    return true;
}

// Parses a whole .npz archive held in memory; arrays in central-directory
// order.
inline bool parse_npz(const std::string &archive, std::vector<npy_array_t> *arrays, std::string *error) {
    using namespace npz_detail;
    const uint8_t *data = (const uint8_t *)archive.data();
    const size_t size = archive.size();
    // End of central directory: 22 bytes plus a comment of up to 65535.
    if (size < 22) return fail(error, "not a zip archive (too short)");
    size_t eocd = size - 22;
    for (;;) {
        if (le32(data + eocd) == 0x06054b50 && eocd + 22 + le16(data + eocd + 20) == size) break;
        if (eocd == 0 || size - eocd > 22 + 65535) return fail(error, "not a zip archive (no end record)");
        eocd--;
    }
    uint64_t entries = le16(data + eocd + 10);
    uint64_t directory_size = le32(data + eocd + 12), directory_offset = le32(data + eocd + 16);
    if (entries == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) {
        // ZIP64: a locator of 20 bytes right before the end record.
        if (eocd < 20 || le32(data + eocd - 20) != 0x07064b50) return fail(error, "ZIP64 locator missing");
        const uint64_t record = le64(data + eocd - 12);
        if (record > size || size - record < 56 || le32(data + record) != 0x06064b50)
            return fail(error, "bad ZIP64 end record");
        entries = le64(data + record + 32);
        directory_size = le64(data + record + 40);
        directory_offset = le64(data + record + 48);
    }
    if (directory_offset > size || directory_size > size - directory_offset)
        return fail(error, "central directory outside the archive");
    arrays->clear();
    uint64_t at = directory_offset;
    const uint64_t directory_end = directory_offset + directory_size;
    for (uint64_t e = 0; e < entries; e++) {
        if (directory_end - at < 46 || le32(data + at) != 0x02014b50) return fail(error, "bad central directory entry");
        const uint8_t *h = data + at;
        const uint32_t flags = le16(h + 8), method = le16(h + 10), crc = le32(h + 16);
        uint64_t packed = le32(h + 20), unpacked = le32(h + 24);
        const uint64_t name_length = le16(h + 28), extra_length = le16(h + 30), comment_length = le16(h + 32);
        uint64_t local = le32(h + 42);
        if (directory_end - at - 46 < name_length + extra_length + comment_length)
            return fail(error, "cut central directory entry");
        const std::string name((const char *)h + 46, name_length);
        // ZIP64 extra field: the 64-bit values of the fields that hold all ones, in order.
        const uint8_t *extra = h + 46 + name_length;
        for (uint64_t x = 0; x + 4 <= extra_length;) {
            const uint32_t id = le16(extra + x), length = le16(extra + x + 2);
            if (x + 4 + length > extra_length) break;
            if (id == 0x0001) {
                uint64_t field = x + 4;
                uint64_t *targets[3] = {&unpacked, &packed, &local};
                const uint64_t originals[3] = {le32(h + 24), le32(h + 20), le32(h + 42)};
                for (int t = 0; t < 3; t++) {
                    if (originals[t] != 0xFFFFFFFF) continue;
                    if (field + 8 > x + 4 + length) return fail(error, "cut ZIP64 field of " + name);
                    *targets[t] = le64(extra + field);
                    field += 8;
                }
            }
            x += 4 + length;
        }
        at += 46 + name_length + extra_length + comment_length;
        if (flags & 1) return fail(error, name + ": encrypted entries are not supported");
        if (local > size || size - local < 30 || le32(data + local) != 0x04034b50)
            return fail(error, name + ": bad local header");
        const uint64_t start = local + 30 + le16(data + local + 26) + le16(data + local + 28);
        if (start > size || packed > size - start) return fail(error, name + ": data outside the archive");
        if (unpacked > (UINT64_C(1) << 40)) return fail(error, name + ": entry too large");
        std::string bytes;
        if (method == 0) {
            if (packed != unpacked) return fail(error, name + ": stored sizes differ");
            bytes.assign((const char *)data + start, packed);
        } else if (method == 8) {
            bytes.resize(unpacked);
            z_stream stream = {};
            if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return fail(error, "zlib initialisation failed");
            stream.next_in = (Bytef *)(data + start);
            stream.next_out = (Bytef *)bytes.data();
            uint64_t in_left = packed, out_left = unpacked;
            int status = Z_OK;
            while (status == Z_OK) {
                const uInt in_chunk = in_left > (1u << 30) ? (1u << 30) : (uInt)in_left;
                const uInt out_chunk = out_left > (1u << 30) ? (1u << 30) : (uInt)out_left;
                stream.avail_in = in_chunk;
                stream.avail_out = out_chunk;
                status = inflate(&stream, Z_NO_FLUSH);
                in_left -= in_chunk - stream.avail_in;
                out_left -= out_chunk - stream.avail_out;
                if (status == Z_OK && stream.avail_in == in_chunk && stream.avail_out == out_chunk) break;
            }
            inflateEnd(&stream);
            if (status != Z_STREAM_END || out_left != 0) return fail(error, name + ": bad deflate data");
        } else {
            return fail(error, name + ": compression method " + std::to_string(method) + " is not supported");
        }
        uLong check = crc32(0L, Z_NULL, 0);
        for (uint64_t done = 0; done < bytes.size();) {
            const uInt chunk = bytes.size() - done > (1u << 30) ? (1u << 30) : (uInt)(bytes.size() - done);
            check = crc32(check, (const Bytef *)bytes.data() + done, chunk);
            done += chunk;
        }
        if ((uint32_t)check != crc) return fail(error, name + ": CRC mismatch");
        npy_array_t array;
        array.name = name.size() > 4 && name.compare(name.size() - 4, 4, ".npy") == 0 ? name.substr(0, name.size() - 4)
                                                                                    : name;
        std::string npy_error;
        if (!parse_npy((const uint8_t *)bytes.data(), bytes.size(), &array, &npy_error))
            return fail(error, name + ": " + npy_error);
        arrays->push_back(std::move(array));
    }
    return true;
}

inline bool read_npz(const std::string &path, std::vector<npy_array_t> *arrays, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return npz_detail::fail(error, "cannot open " + path);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return parse_npz(buffer.str(), arrays, error);
}

// The array named `name`, or null.
inline const npy_array_t *find_array(const std::vector<npy_array_t> &arrays, const std::string &name) {
    for (const npy_array_t &array : arrays)
        if (array.name == name) return &array;
    return nullptr;
}
