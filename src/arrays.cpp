/*
 * Turns numpy arguments into checked views for the kernels, raising py::value_error through fail,
 * or py::type_error for non-numeric sigmas, with a message that names the argument and, where one
 * exists, the offending element. Index arrays of any bool, integer or float dtype become exact
 * int32 or int64 views: a matching dtype is viewed as is, any other is copied element by element
 * into a new array kept in the IndexArray's converted member, and a fractional or out-of-range
 * value is refused. The remaining functions check the shapes of cameras, observation tables,
 * surfaces, DIC stacks, point covariances and sigmas. check_observation_cameras returns the
 * highest camera index, which open_dic_stack then needs to check the DIC arrays.
 */
#include "arrays.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace kestrine {

namespace {

[[noreturn]] void fail(const std::string& message) { throw py::value_error(message); }

std::string str(std::int64_t value) { return std::to_string(value); }

// Only the upper bound is checked here; check_camera rejects negative indices before calling this.
template <typename T, int N>
void check_cameras_cover(const ArrayView<T, N>& view, const char* name, int c,
                         const std::string& who) {
    if (c >= view.extent(0)) {
        fail(who + " = " + str(c) + " is outside " + name + ", which holds " + str(view.extent(0)) +
             " cameras");
    }
}

// Raises for the first of K, dist, R and t, in that order, that has no row for camera c.
void check_camera(const CameraSet& cameras, int c, const std::string& who) {
    if (c < 0) {
        fail(who + " = " + str(c) + " is negative; camera indices start at 0");
    }
    check_cameras_cover(cameras.K, "K", c, who);
    check_cameras_cover(cameras.dist, "dist", c, who);
    check_cameras_cover(cameras.R, "R", c, who);
    check_cameras_cover(cameras.t, "t", c, who);
}

// A reduced_height or reduced_width of zero or less skips that check. With max_camera at -1 (an
// empty table) the camera check always passes.
template <typename T>
void check_stack(const ArrayView<T, 3>& view, const char* name, int max_camera, int reduced_height,
                 int reduced_width) {
    if (max_camera >= view.extent(0)) {
        fail(std::string(name) + " holds " + str(view.extent(0)) + " cameras but camera " +
             str(max_camera) + " is sampled");
    }
    if (reduced_height > 0 && view.extent(1) < reduced_height) {
        fail(std::string(name) + " has " + str(view.extent(1)) +
             " grid rows, fewer than reduced_height = " + str(reduced_height));
    }
    if (reduced_width > 0 && view.extent(2) < reduced_width) {
        fail(std::string(name) + " has " + str(view.extent(2)) +
             " grid columns, fewer than reduced_width = " + str(reduced_width));
    }
}

// ---- exact conversion of index arguments ------------------------------------

struct IndexRule {
    const char* name;
    // It completes messages such as "cam_indices[3] = 5e9 does not fit a 32-bit camera index".
    const char* meaning;  // what one value is, for "does not fit ..."
};
constexpr IndexRule kPointIds{"point_indices", "a 64-bit point id"};
constexpr IndexRule kCameraIndices{"cam_indices", "a 32-bit camera index"};
constexpr IndexRule kVertexIndices{"faces", "a 32-bit vertex index"};

// Element types an index argument may hold besides the native ones.
struct Truth {  // numpy bool: any non-zero byte is 1
    std::uint8_t byte;
};
// Wraps the raw bits so convert_exactly can tell it apart from a uint16.
struct Half {  // numpy float16
    std::uint16_t bits;
};

// Every float16 is exactly a float.
float widen(Half h) {
    const int exponent = (h.bits >> 10) & 0x1F;
    const int mantissa = h.bits & 0x3FF;
    float magnitude;
    if (exponent == 0x1F) {
        magnitude = mantissa != 0 ? std::numeric_limits<float>::quiet_NaN()
                                  : std::numeric_limits<float>::infinity();
    } else if (exponent == 0) {
        magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    } else {
        magnitude = std::ldexp(static_cast<float>(mantissa + 0x400), exponent - 25);
    }
    return (h.bits & 0x8000) != 0 ? -magnitude : magnitude;
}

enum class Change { none, not_whole, out_of_range };

// Whether `value` is exactly a T, which is then written to `out`.
template <typename T, typename S>
Change convert_exactly(S value, T& out) {
    if constexpr (std::is_same_v<S, Truth>) {
        out = value.byte != 0 ? 1 : 0;
        return Change::none;
    } else if constexpr (std::is_same_v<S, Half>) {
        return convert_exactly(widen(value), out);
    } else if constexpr (std::is_floating_point_v<S>) {
        if (!std::isfinite(value) || std::trunc(value) != value) {
            return Change::not_whole;
        }
        // -2^(bits-1) is exact in every floating type; a whole number below
        // its negation is at most the largest T.
        const S lowest = static_cast<S>(std::numeric_limits<T>::min());
        // The window is [-2^(bits-1), 2^(bits-1)); a NaN cannot get here because it was refused as
        // not whole.
        if (!(value >= lowest && value < -lowest)) {
            return Change::out_of_range;
        }
        out = static_cast<T>(value);
        return Change::none;
    } else {
        // Integer sources use std::in_range, which compares signed and unsigned values correctly,
        // so a uint64 above the int64 maximum is out_of_range.
        if (!std::in_range<T>(value)) {
            return Change::out_of_range;
        }
        out = static_cast<T>(value);
        return Change::none;
    }
}

// One element of an array in either byte order, from any address.
template <typename S>
S load(const unsigned char* address, bool swapped) {
    unsigned char bytes[sizeof(S)];
    std::memcpy(bytes, address, sizeof(S));
    if (swapped) {
        std::reverse(bytes, bytes + sizeof(S));
    }
    S value;
    std::memcpy(&value, bytes, sizeof(S));
    return value;
}

// The rows and columns of an index argument that the call reads.
struct ReadRegion {
    std::int64_t rows = 0;
    std::int64_t columns = 1;
    const ArrayView<const BoolByte, 1>* mask = nullptr;  // rows it marks false are not read

    bool reads(std::int64_t i, std::int64_t j) const {
        return i < rows && j < columns && (mask == nullptr || (*mask)(i) != 0);
    }
};

// The message has the form "faces[2, 1] = 3.5 is not a whole number", with the index shown for one
// or two dimensions.
[[noreturn]] void refuse(const py::array& given, const IndexRule& rule, int ndim, std::int64_t i,
                         std::int64_t j, Change change) {
    // The value as numpy shows the caller's element, not as it would convert.
    const py::object element = ndim == 1 ? py::object(given[py::int_(i)])
                                          : py::object(given[py::make_tuple(i, j)]);
    const std::string where = ndim == 1 ? "[" + str(i) + "]" : "[" + str(i) + ", " + str(j) + "]";
    fail(std::string(rule.name) + where + " = " + py::str(element).cast<std::string>() +
         (change == Change::not_whole ? std::string(" is not a whole number")
                                      : std::string(" does not fit ") + rule.meaning));
}

// Writes every element of `out` (C-contiguous, the shape of `given`): the
// converted value where the call reads, 0 elsewhere.
template <typename T, typename S>
void convert_elements(const py::array& given, T* out, const IndexRule& rule,
                      const ReadRegion& region) {
    const int ndim = static_cast<int>(given.ndim());
    const std::int64_t rows = given.shape(0);
    const std::int64_t columns = ndim == 2 ? given.shape(1) : 1;
    const std::int64_t row_stride = given.strides(0);
    const std::int64_t column_stride = ndim == 2 ? given.strides(1) : 0;
    const auto* data = static_cast<const unsigned char*>(given.data());
    // numpy marks non-native order with '>' or '<'. Native ('=') and not-applicable ('|') orders
    // are not swapped.
    const char foreign = std::endian::native == std::endian::little ? '>' : '<';
    const bool swapped = given.dtype().byteorder() == foreign;
    for (std::int64_t i = 0; i < rows; ++i) {
        for (std::int64_t j = 0; j < columns; ++j) {
            T value = 0;
            if (region.reads(i, j)) {
                const S element = load<S>(data + i * row_stride + j * column_stride, swapped);
                const Change change = convert_exactly(element, value);
                if (change != Change::none) {
                    refuse(given, rule, ndim, i, j, change);
                }
            }
            out[i * columns + j] = value;
        }
    }
}

template <typename T, int N>
ArrayView<const T, N> exact_view(IndexArray<T>& index, const IndexRule& rule,
                                 const ReadRegion& region) {
    const auto given = py::reinterpret_borrow<py::array>(index.given);
    const py::dtype type = given.dtype();
    // Matching dtypes are viewed directly, with no copy and no value checks.
    if (type.equal(py::dtype::of<T>())) {
        return view_of<T, N>(given);
    }
    py::array_t<T> converted(std::vector<py::ssize_t>(given.shape(), given.shape() + N));
    T* out = converted.mutable_data();
    const auto size = type.itemsize();
    switch (type.kind()) {
        case 'b':
            convert_elements<T, Truth>(given, out, rule, region);
            break;
        case 'i':
            if (size == 1) convert_elements<T, std::int8_t>(given, out, rule, region);
            if (size == 2) convert_elements<T, std::int16_t>(given, out, rule, region);
            if (size == 4) convert_elements<T, std::int32_t>(given, out, rule, region);
            if (size == 8) convert_elements<T, std::int64_t>(given, out, rule, region);
            break;
        case 'u':
            if (size == 1) convert_elements<T, std::uint8_t>(given, out, rule, region);
            if (size == 2) convert_elements<T, std::uint16_t>(given, out, rule, region);
            if (size == 4) convert_elements<T, std::uint32_t>(given, out, rule, region);
            if (size == 8) convert_elements<T, std::uint64_t>(given, out, rule, region);
            break;
        // Every kind other than b, i and u is read here as floating point; is_index_dtype lists
        // the kinds and sizes accepted.
        default:  // 'f'
            if (size == 2) convert_elements<T, Half>(given, out, rule, region);
            if (size == 4) convert_elements<T, float>(given, out, rule, region);
            if (size == 8) convert_elements<T, double>(given, out, rule, region);
            // long double is only converted when its size is not 8, because an 8-byte float was
            // already handled as double on the line before.
            if (size == static_cast<py::ssize_t>(sizeof(long double)) && size != 8) {
                convert_elements<T, long double>(given, out, rule, region);
            }
            break;
    }
    index.converted = converted;
    return view_of<T, N>(converted);
}

std::string too_few_columns(const char* name, std::int64_t columns) {
    return std::string(name) + " has " + std::to_string(columns) +
           " columns; at least 3 (x, y, z or three vertex indices) are required";
}

}  // namespace

// A 'g' char is numpy's long double, so some other float dtype with the same itemsize is not
// accepted.
bool is_index_dtype(const py::dtype& type) {
    const auto size = type.itemsize();
    switch (type.kind()) {
        case 'b':
            return size == 1;
        case 'i':
        case 'u':
            return size == 1 || size == 2 || size == 4 || size == 8;
        case 'f':
            return size == 2 || size == 4 || size == 8 ||
                   (size == static_cast<py::ssize_t>(sizeof(long double)) && type.char_() == 'g');
        default:
            return false;
    }
}

// Every entry is read.
ArrayView<const std::int64_t, 1> point_id_view(IndexArray<std::int64_t>& point_indices) {
    ReadRegion region;
    region.rows = py::reinterpret_borrow<py::array>(point_indices.given).shape(0);
    return exact_view<std::int64_t, 1>(point_indices, kPointIds, region);
}

// Only the first `rows` entries are read and checked; any later ones become 0.
ArrayView<const std::int32_t, 1> camera_index_view(IndexArray<std::int32_t>& cam_indices,
                                                   std::int64_t rows) {
    ReadRegion region;
    region.rows = rows;
    return exact_view<std::int32_t, 1>(cam_indices, kCameraIndices, region);
}

// Rows run up to the length of valid_faces and only the first three columns are read. Rows whose
// valid flag is 0, and any extra columns, become 0 unchecked.
ArrayView<const std::int32_t, 2> vertex_index_view(IndexArray<std::int32_t>& faces,
                                                   const ArrayView<const BoolByte, 1>& valid_faces) {
    ReadRegion region;
    region.rows = valid_faces.extent(0);
    region.columns = 3;
    region.mask = &valid_faces;
    return exact_view<std::int32_t, 2>(faces, kVertexIndices, region);
}

// Longer cam_indices or uv arrays are allowed; only a shortfall against M is refused.
void check_observation_table(const ObservationTable& observations) {
    const std::int64_t M = observations.size();
    if (observations.cam_indices.extent(0) < M) {
        fail("cam_indices has " + str(observations.cam_indices.extent(0)) +
             " entries but point_indices has " + str(M) + "; every observation needs a camera");
    }
    if (observations.uv.extent(0) < M) {
        fail("uv has " + str(observations.uv.extent(0)) + " rows but point_indices has " + str(M) +
             "; every observation needs a pixel");
    }
    if (observations.uv.extent(1) < 2) {
        fail("uv has " + str(observations.uv.extent(1)) +
             " columns; it needs at least 2 (pixel x, pixel y)");
    }
}

// dist is not checked here. K needs only two rows per camera.
void check_camera_arrays(const CameraSet& cameras) {
    if (cameras.K.extent(1) < 2 || cameras.K.extent(2) < 3) {
        fail("K has shape (" + str(cameras.K.extent(0)) + ", " + str(cameras.K.extent(1)) + ", " +
             str(cameras.K.extent(2)) + "); each camera needs at least 2 rows and 3 columns");
    }
    if (cameras.R.extent(1) < 3 || cameras.R.extent(2) < 3) {
        fail("R has shape (" + str(cameras.R.extent(0)) + ", " + str(cameras.R.extent(1)) + ", " +
             str(cameras.R.extent(2)) + "); each camera needs a 3 x 3 rotation");
    }
    if (cameras.t.extent(1) < 3) {
        fail("t has " + str(cameras.t.extent(1)) + " columns; each camera needs 3");
    }
}

void check_subset_spacing(int subset_spacing) {
    if (subset_spacing < 0) {
        fail("subset_spacing = " + str(subset_spacing) + " is negative; the grid step is subset_spacing + 1");
    }
}

// cameras_in_all is the smallest camera count among the four arrays, so any index at or above it
// makes check_camera raise for at least one of them. An empty table leaves lowest at 0 and
// max_camera at -1, and -1 is returned.
int check_observation_cameras(const ObservationTable& observations, const CameraSet& cameras) {
    const std::int64_t M = observations.size();
    std::int64_t cameras_in_all = std::min({cameras.K.extent(0), cameras.dist.extent(0),
                                            cameras.R.extent(0), cameras.t.extent(0)});
    // The extremes first, a vector at a time where the column is contiguous;
    // the row of a bad index is looked for only when there is one.
    int lowest = 0;
    int max_camera = -1;
    const auto extremes = [&](auto camera) {
        int lo = M > 0 ? camera(0) : 0;
        int hi = M > 0 ? camera(0) : -1;
        for (std::int64_t i = 1; i < M; ++i) {
            const int c = camera(i);
            lo = c < lo ? c : lo;
            hi = c > hi ? c : hi;
        }
        lowest = lo;
        max_camera = hi;
    };
    with_reader(observations.cam_indices, extremes);
    if (lowest < 0 || max_camera >= cameras_in_all) {
        // This slower pass runs only after the extremes show a bad index, so that the error names
        // the first bad row.
        for (std::int64_t i = 0; i < M; ++i) {
            const int c = observations.cam_indices(i);
            if (c < 0 || c >= cameras_in_all) {
                check_camera(cameras, c, "cam_indices[" + str(i) + "]");
            }
        }
    }
    return max_camera;
}

void check_named_camera(const CameraSet& cameras, int c, const char* name) {
    check_camera(cameras, c, name);
}

// If no face is valid the function returns before the point arrays are looked at, so they can have
// any shape. Example: points_ref has 10 rows and points_def 8, so index 9 is reported against
// points_def (8 rows), and -1 against points_ref.
void check_surface_inputs(const SurfaceInputs& in) {
    const std::int64_t M = in.faces.shape[0];
    if (M > 0 && in.faces.shape[1] < 3) {
        fail(too_few_columns("faces", in.faces.shape[1]));
    }
    if (in.valid_faces.shape[0] < M) {
        fail("valid_faces has " + str(in.valid_faces.shape[0]) + " entries but faces has " +
             str(M) + " rows");
    }
    bool any_valid = false;
    for (std::int64_t i = 0; i < M && !any_valid; ++i) {
        any_valid = in.valid_faces(i) != 0;
    }
    if (!any_valid) {
        return;
    }
    if (in.points_ref.shape[1] < 3) {
        fail(too_few_columns("points_ref", in.points_ref.shape[1]));
    }
    if (in.points_def.shape[1] < 3) {
        fail(too_few_columns("points_def", in.points_def.shape[1]));
    }
    const std::int64_t rows_ref = in.points_ref.shape[0];
    const std::int64_t rows_def = in.points_def.shape[0];
    for (std::int64_t i = 0; i < M; ++i) {
        if (in.valid_faces(i) == 0) {
            continue;
        }
        for (int j = 0; j < 3; ++j) {
            const std::int32_t index = in.faces(i, j);
            const char* outside = nullptr;
            std::int64_t rows = 0;
            if (index < 0 || index >= rows_ref) {
                outside = "points_ref";
                rows = rows_ref;
            } else if (index >= rows_def) {
                outside = "points_def";
                rows = rows_def;
            }
            if (outside != nullptr) {
                fail("faces[" + str(i) + ", " + str(j) + "] = " + str(index) + " is outside " +
                     outside + " (" + str(rows) + " rows)");
            }
        }
    }
}

// Faces are used as indices without their own check, so this must follow check_surface_inputs.
// Rows not used by any valid face are not checked by covariance_fault.
ArrayView<const double, 3> point_covariance_view(const py::array_t<double>& point_covariance,
                                                 const SurfaceInputs& in) {
    if (point_covariance.ndim() != 3) {
        fail("point_covariance has " + str(point_covariance.ndim()) +
             " dimensions; it needs 3: one 6 x 6 matrix per point, shape (N, 6, 6)");
    }
    const ArrayView<const double, 3> view = view_of<double, 3>(point_covariance);
    const std::int64_t rows_ref = in.points_ref.shape[0];
    const std::int64_t rows_def = in.points_def.shape[0];
    if (view.shape[0] != rows_ref || view.shape[0] != rows_def || view.shape[1] != 6 ||
        view.shape[2] != 6) {
        fail("point_covariance has shape (" + str(view.shape[0]) + ", " + str(view.shape[1]) +
             ", " + str(view.shape[2]) + "); it needs (N, 6, 6) with N the rows of points_ref (" +
             str(rows_ref) + ") and of points_def (" + str(rows_def) + ")");
    }
    // Each row once, however many faces share it.
    const std::int64_t M = in.faces.shape[0];
    std::vector<unsigned char> read(static_cast<std::size_t>(rows_ref), 0);
    for (std::int64_t i = 0; i < M; ++i) {
        if (in.valid_faces(i) != 0) {
            for (int j = 0; j < 3; ++j) {
                read[static_cast<std::size_t>(in.faces(i, j))] = 1;
            }
        }
    }
    PointCovariance s;
    for (std::int64_t row = 0; row < rows_ref; ++row) {
        if (read[static_cast<std::size_t>(row)] == 0) {
            continue;
        }
        for (int r = 0; r < 6; ++r) {
            for (int c = 0; c < 6; ++c) {
                s[static_cast<std::size_t>(6 * r + c)] = view(row, r, c);
            }
        }
        // covariance_fault returns null for an acceptable matrix, or text describing the problem.
        if (const char* fault = covariance_fault(s)) {
            fail("point_covariance[" + str(row) + "] " + fault +
                 "; each row must be the covariance of (points_ref[k], points_def[k])");
        }
    }
    return view;
}

// Each of the four grids is checked against the same camera count and reduced size. max_camera
// normally comes from check_observation_cameras.
DicFieldStack open_dic_stack(const py::array_t<double>& dic_u, const py::array_t<double>& dic_v,
                             const py::array_t<double>& dic_corrcoef,
                             const py::array_t<bool>& dic_valid, int reduced_height,
                             int reduced_width, int subset_spacing, int max_camera) {
    DicFieldStack dic;
    dic.u = read_view<double, 3>(dic_u);
    dic.v = read_view<double, 3>(dic_v);
    dic.corrcoef = read_view<double, 3>(dic_corrcoef);
    dic.valid = read_view<bool, 3>(dic_valid);
    dic.reduced_height = reduced_height;
    dic.reduced_width = reduced_width;
    dic.subset_spacing = subset_spacing;
    check_stack(dic.u, "dic_u", max_camera, reduced_height, reduced_width);
    check_stack(dic.v, "dic_v", max_camera, reduced_height, reduced_width);
    check_stack(dic.corrcoef, "dic_corrcoef", max_camera, reduced_height, reduced_width);
    check_stack(dic.valid, "dic_valid", max_camera, reduced_height, reduced_width);
    return dic;
}

// Changes the first axis of every array in the dict to `rows`. The false argument turns off
// numpy's check for other references.
void shrink_rows(py::dict& result, py::ssize_t rows) {
    for (const auto item : result) {
        py::array array = py::reinterpret_borrow<py::array>(item.second);
        std::vector<py::ssize_t> shape(array.shape(), array.shape() + array.ndim());
        shape[0] = rows;
        array.resize(shape, false);
    }
}

// ---- standard deviations ------------------------------------------------------

namespace {

// Follows numpy's form: "(5,)" for one dimension, "(2, 3)" for two.
std::string shape_text(const py::array& a) {
    std::string text = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        text += (d > 0 ? ", " : "") + str(a.shape(d));
    }
    return text + (a.ndim() == 1 ? ",)" : ")");
}

// The argument as numpy sees it; None gives an empty object.
py::array sigma_array(const py::object& given, const char* name) {
    py::array a = py::array::ensure(given);
    if (a && a.dtype().kind() == 'O') {
        a = py::array::ensure(a.attr("tolist")());  // Python numbers in an object array
    }
    const char kind = a ? a.dtype().kind() : 'O';
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
        PyErr_Clear();
        throw py::type_error(std::string(name) + " must be a real number or an array of real numbers");
    }
    return py::array_t<double, py::array::forcecast>::ensure(a);
}

bool is_sigma(double value) { return std::isfinite(value) && value >= 0.0; }

// A first screen of many contiguous values on their bits alone, which runs a
// vector at a time on any x86-64: true when every sign bit is clear and no
// exponent is all ones (every value finite and non-negative). -0.0 fails it
// though it is a sigma, so a failed screen only sends the caller to the
// exact search.
bool all_sigmas(const double* values, std::int64_t n) {
    std::uint64_t flags = 0;
    for (std::int64_t k = 0; k < n; ++k) {
        std::uint64_t bits;
        std::memcpy(&bits, values + k, sizeof bits);
        flags |= ((bits >> 52) + 1) >> 11;  // nonzero for a sign or exponent 0x7ff
    }
    return flags == 0;
}

[[noreturn]] void refuse_sigma(double value, const char* name, const std::string& where) {
    fail(std::string(name) + where + " = " + py::str(py::float_(value)).cast<std::string>() +
         " is not a standard deviation: it must be finite and non-negative");
}

// A sigma given as one value, checked.
double one_sigma(const py::array& a, const char* name) {
    // The array is 0-dimensional and already of double type, so its one element is at data().
    const double value = *static_cast<const double*>(a.data());
    if (!is_sigma(value)) {
        refuse_sigma(value, name, "");
    }
    return value;
}

// Whether an array of sigmas passes the screen; one that is not C-contiguous,
// or fails it, is searched by index.
bool screened(const py::array& a) {
    return (a.flags() & py::array::c_style) != 0 &&
           all_sigmas(static_cast<const double*>(a.data()), a.size());
}

}  // namespace

// If both are None, `given` is false and nothing else is set. A scalar fills uv_all or dic_all. An
// array must have one value per observation (uv) or match dic_u's 3-D shape (dic), and is kept in
// uv_values or dic_values so the stored views stay valid.
UncertaintyArguments open_uncertainty(const py::object& uv_sigma, const py::object& dic_sigma,
                                      std::int64_t observations, const py::array& dic_u) {
    UncertaintyArguments u;
    u.given = !uv_sigma.is_none() || !dic_sigma.is_none();
    if (!u.given) {
        return u;
    }
    if (!uv_sigma.is_none()) {
        const py::array a = sigma_array(uv_sigma, "uv_sigma");
        if (a.ndim() == 0) {
            u.sigmas.uv_all = one_sigma(a, "uv_sigma");
        } else {
            if (a.ndim() != 1 || a.shape(0) != observations) {
                fail("uv_sigma has shape " + shape_text(a) + " but point_indices has shape (" +
                     str(observations) + ",); give one value per observation, or one float");
            }
            u.sigmas.uv_rows = view_of<double, 1>(a);
            u.sigmas.uv_per_row = true;
            const bool all_good = screened(a);
            // The exact search runs only when the bit screen fails or the array is not
            // C-contiguous. It raises on the first bad value.
            for (std::int64_t i = 0; !all_good && i < observations; ++i) {
                if (!is_sigma(u.sigmas.uv_rows(i))) {
                    refuse_sigma(u.sigmas.uv_rows(i), "uv_sigma", "[" + str(i) + "]");
                }
            }
            u.uv_values = a;
        }
    }
    if (!dic_sigma.is_none()) {
        const py::array a = sigma_array(dic_sigma, "dic_sigma");
        if (a.ndim() == 0) {
            u.sigmas.dic_all = one_sigma(a, "dic_sigma");
        } else {
            bool same = a.ndim() == 3 && dic_u.ndim() == 3;
            for (int d = 0; same && d < 3; ++d) {
                same = a.shape(d) == dic_u.shape(d);
            }
            if (!same) {
                fail("dic_sigma has shape " + shape_text(a) + " but dic_u has shape " +
                     shape_text(dic_u) + "; give one value per DIC node, or one float");
            }
            u.sigmas.dic_nodes = view_of<double, 3>(a);
            u.sigmas.dic_per_node = true;
            const bool all_good = screened(a);
            for (std::int64_t c = 0; !all_good && c < a.shape(0); ++c) {
                for (std::int64_t j = 0; j < a.shape(1); ++j) {
                    for (std::int64_t i = 0; i < a.shape(2); ++i) {
                        const double value = u.sigmas.dic_nodes(c, j, i);
                        if (!is_sigma(value)) {
                            refuse_sigma(value, "dic_sigma",
                                         "[" + str(c) + ", " + str(j) + ", " + str(i) + "]");
                        }
                    }
                }
            }
            u.dic_values = a;
        }
    }
    return u;
}

}  // namespace kestrine
