/*
 * Checks the element-wise float kernels (add, sub, mul, div) of each instruction-set variant
 * against the plain scalar operator, bit for bit, and checks that no output element outside the
 * span changes. The parameterized fixture skips variants the CPU lacks. Each test picks a kernel
 * by index k from the variant's table, which must follow the order of `ops`. The large-input tests
 * reuse inputs built once at the streaming threshold and write into a 64-byte aligned buffer at a
 * chosen shift. A separate, non-parameterized test checks only the streaming decision, from the
 * length and the address.
 */
#include "zubrin_simd/dispatch/binary.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "kernel_test_support.hpp"
#include "zubrin_simd_core/tuning.hpp"

namespace {

using namespace kernel_test;
using zubrin_testing::bits::nan_pairs;
using zubrin_testing::bits::NanPair;
using zubrin_simd::dispatch::binary::SimdError;
using zubrin_simd_core::tuning::streaming_threshold_elements;
namespace db = zubrin_simd::dispatch::binary::dispatch_elementwise_binary;
namespace ew = zubrin_simd_core::ops::elementwise;

using Kernel = SimdError (*)(std::span<const float>, std::span<const float>, std::span<float>) noexcept;

// Pairs a printable name with the scalar result each kernel must reproduce exactly.
struct Op {
    const char* name;
    float (*scalar)(float, float);
};

// Index k here must match kernels[k] in every variant; the division test relies on division being
// index 3.
const Op ops[4] = {
    {"add", [](float x, float y) { return x + y; }},
    {"sub", [](float x, float y) { return x - y; }},
    {"mul", [](float x, float y) { return x * y; }},
    {"div", [](float x, float y) { return x / y; }},
};

struct BinaryVariant {
    const char* name;
    bool (*available)();
    Kernel kernels[4];  // in the order of `ops`
};

const BinaryVariant variants[] = {
    {"avx512f",
     has_avx512f,
     {db::dispatch_elementwise_binary_avx512f<ew::Add>, db::dispatch_elementwise_binary_avx512f<ew::Sub>,
      db::dispatch_elementwise_binary_avx512f<ew::Mul>, db::dispatch_elementwise_binary_avx512f<ew::Div>}},
    {"avx2_fma",
     has_avx2_fma,
     {db::dispatch_elementwise_binary_avx2_fma<ew::Add>, db::dispatch_elementwise_binary_avx2_fma<ew::Sub>,
      db::dispatch_elementwise_binary_avx2_fma<ew::Mul>, db::dispatch_elementwise_binary_avx2_fma<ew::Div>}},
};

// Fills output cells outside the span, so a store past either end shows up as a changed value.
constexpr float guard = -1234.5f;

class BinaryTest : public testing::TestWithParam<BinaryVariant> {
protected:
    // Skipping in SetUp means the test body, and so any instruction the CPU lacks, never runs.
    void SetUp() override {
        if (!GetParam().available()) GTEST_SKIP() << "CPU lacks " << GetParam().name;
    }
};

TEST_P(BinaryTest, EveryElementIsOneIeeeOperation) {
    // The regions are reused for every operation, input set, length and gap; each place call lays
    // out a fresh span inside them.
    GuardedRegion region_a(4096 + 64), region_b(4096 + 64), region_out(4096 + 64);
    for (int k = 0; k < 4; ++k) {
        for (Inputs inputs : {Inputs::mixed, Inputs::specials, Inputs::subnormal}) {
            for (std::size_t n : sweep_lengths()) {
                // Different seeds for a and b give unequal operands element by element. The values
                // are built once per length and copied into each placement, because place fills
                // with zero.
                const std::vector<float> a_values = make_inputs<float>(n, inputs, 21);
                const std::vector<float> b_values = make_inputs<float>(n, inputs, 22);
                for (std::size_t gap : end_gaps({1, 7})) {
                    SCOPED_TRACE(testing::Message() << ops[k].name << " " << name_of(inputs) << " n " << n
                                                    << " gap " << gap);
                    std::span<float> a = region_a.place<float>(n, gap, 0.0f);
                    std::span<float> b = region_b.place<float>(n, gap, 0.0f);
                    std::span<float> out = region_out.place<float>(n, gap, guard);
                    std::copy(a_values.begin(), a_values.end(), a.begin());
                    std::copy(b_values.begin(), b_values.end(), b.begin());
                    ASSERT_EQ(GetParam().kernels[k](a, b, out), SimdError::success);
                    for (std::size_t i = 0; i < n; ++i) {
                        // bits_equal lets any NaN match any NaN, so this checks the arithmetic;
                        // which NaN survives is tested on its own below.
                        ASSERT_TRUE(bits_equal(out[i], ops[k].scalar(a_values[i], b_values[i]))) << "element " << i;
                    }
                    // A write just before or after the span would change a guard cell here.
                    ASSERT_TRUE(region_out.untouched_outside<float>(out, guard));
                }
            }
        }
    }
}

// a's NaN where both operands are NaN, for every operation, at every length (so every tail and
// edge of the loop) and several alignments.
TEST_P(BinaryTest, BothNaNKeepsTheFirstOperandsNaN) {
    GuardedRegion region_a(4096 + 64), region_b(4096 + 64), region_out(4096 + 64);
    for (int k = 0; k < 4; ++k) {
        for (const NanPair& pair : nan_pairs) {
            for (std::size_t n : sweep_lengths()) {
                for (std::size_t gap : end_gaps({1, 2, 7})) {
                    SCOPED_TRACE(testing::Message() << ops[k].name << " a 0x" << std::hex << pair.a << " b 0x"
                                                    << pair.b << std::dec << " n " << n << " gap " << gap);
                    // The fill value is the NaN itself, so no copy is needed: every element of a
                    // is pair.a and every element of b is pair.b.
                    std::span<float> a = region_a.place<float>(n, gap, std::bit_cast<float>(pair.a));
                    std::span<float> b = region_b.place<float>(n, gap, std::bit_cast<float>(pair.b));
                    std::span<float> out = region_out.place<float>(n, gap, guard);
                    ASSERT_EQ(GetParam().kernels[k](a, b, out), SimdError::success);
                    // Exact bits are compared rather than bits_equal, which would accept b's NaN
                    // or any other NaN.
                    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bits_of(out[i]), pair.a) << "element " << i;
                    ASSERT_TRUE(region_out.untouched_outside<float>(out, guard));
                }
            }
        }
    }
}

// Expected results: 1/+0 is +inf, -1/+0 is -inf, 0/0 is NaN, 2/-0 is -inf, and -0/5 is -0.
TEST_P(BinaryTest, DivisionByZeroGivesInfinitiesAndNaN) {
    const std::vector<float> a = {1.0f, -1.0f, 0.0f, 2.0f, -0.0f};
    const std::vector<float> b = {0.0f, 0.0f, 0.0f, -0.0f, 5.0f};
    std::vector<float> out(5);
    ASSERT_EQ(GetParam().kernels[3](a, b, out), SimdError::success);
    EXPECT_EQ(out[0], std::numeric_limits<float>::infinity());
    EXPECT_EQ(out[1], -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(out[2]));
    EXPECT_EQ(out[3], -std::numeric_limits<float>::infinity());
    // bits_equal is needed because == treats -0 and +0 as equal.
    EXPECT_TRUE(bits_equal(out[4], -0.0f));
}

TEST_P(BinaryTest, ChecksComeInOrder) {
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(ops[k].name);
        const std::vector<float> a = {1, 2, 3}, b4 = {1, 2, 3, 4}, b3 = {4, 5, 6};
        std::vector<float> short_out(2, guard);
        // The length test comes first, even with an output that is too short.
        EXPECT_EQ(GetParam().kernels[k](a, b4, short_out), SimdError::mismatch);
        // With lengths 3 and 3 the only fault left is the 2-element output.
        EXPECT_EQ(GetParam().kernels[k](a, b3, short_out), SimdError::output_too_short);
        // Neither failing call may write a single element, not even the first two that would fit.
        EXPECT_EQ(short_out[0], guard);
        EXPECT_EQ(short_out[1], guard);
        // A longer output keeps its elements past a.size().
        std::vector<float> long_out(5, guard);
        ASSERT_EQ(GetParam().kernels[k](a, b3, long_out), SimdError::success);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(bits_equal(long_out[i], ops[k].scalar(a[i], b3[i])));
        EXPECT_EQ(long_out[3], guard);
        EXPECT_EQ(long_out[4], guard);
        // Empty spans of equal length succeed with nothing to write.
        EXPECT_EQ(GetParam().kernels[k]({}, {}, {}), SimdError::success);
    }
}

// A 64-byte aligned buffer of n + 17 floats; the output of the streaming tests starts at
// element `shift` and everything else keeps the guard.
struct AlignedFloats {
    explicit AlignedFloats(std::size_t count)
        : data(static_cast<float*>(std::aligned_alloc(64, (count * sizeof(float) + 63) / 64 * 64))), size(count) {
        if (!data) throw std::bad_alloc();
    }
    // The buffer is released with free, matching aligned_alloc.
    ~AlignedFloats() { std::free(data); }
    float* data;
    std::size_t size;
};

// Built once: generating 2^21 values costs more than every kernel call of these tests.
const std::vector<float>& large_inputs(int which) {
    // Static locals are built on the first call only. With 13 extra elements they cover the
    // longest length any test here slices.
    static const std::vector<float> a = make_inputs<float>(streaming_threshold_elements + 13, Inputs::specials, 31);
    static const std::vector<float> b = make_inputs<float>(streaming_threshold_elements + 13, Inputs::mixed, 32);
    return which == 0 ? a : b;
}

// The first n values of the shared inputs go through the kernel into a buffer of n + 17 floats.
// Then every element and every guard cell on both sides is checked.
void check_large(Kernel kernel, const Op& op, std::size_t n, std::size_t shift) {
    const std::span<const float> a(large_inputs(0).data(), n);
    const std::span<const float> b(large_inputs(1).data(), n);
    AlignedFloats buffer(n + 17);
    std::fill(buffer.data, buffer.data + buffer.size, guard);
    // A shift of 1 puts the output 4 bytes past a 64-byte boundary, which forces a scalar prologue
    // before any aligned store.
    const std::span<float> out(buffer.data + shift, n);
    ASSERT_EQ(kernel(a, b, out), SimdError::success);
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(bits_equal(out[i], op.scalar(a[i], b[i]))) << "element " << i;
    }
    for (std::size_t i = 0; i < shift; ++i) ASSERT_EQ(buffer.data[i], guard);
    for (std::size_t i = shift + n; i < buffer.size; ++i) ASSERT_EQ(buffer.data[i], guard);
}

// From 2^21 elements the output is streamed after a scalar prologue; 4 bytes past a 64-byte
// boundary needs 15 prologue elements with 16 lanes and 7 with 8, and the epilogue takes the rest.
TEST_P(BinaryTest, StreamingPathGivesTheSameValues) {
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(ops[k].name);
        // All four operations run at exactly the threshold with a misaligned output.
        check_large(GetParam().kernels[k], ops[k], streaming_threshold_elements, 1);
    }
    SCOPED_TRACE("aligned output, odd length");
    // With shift 0 no prologue is needed; 2^21 divides by both 16 and 8, so the last 13 elements
    // fall to the epilogue.
    check_large(GetParam().kernels[0], ops[0], streaming_threshold_elements + 13, 0);
}

// An output short of float alignment can never reach the stream alignment, where a non-temporal
// store would fault: it takes the ordinary stores and still gives every value. Read back bytewise.
TEST_P(BinaryTest, StreamingLengthWithByteMisalignedOutputGivesTheSameValues) {
    const std::size_t n = streaming_threshold_elements + 5;
    // A 5-byte shift leaves the output pointer off 4-byte alignment.
    const std::size_t shift_bytes = 5;
    const unsigned char guard_byte = 0xA5;
    const std::span<const float> a(large_inputs(0).data(), n);
    const std::span<const float> b(large_inputs(1).data(), n);
    AlignedFloats buffer(n + 17);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(buffer.data);
    const std::size_t total_bytes = buffer.size * sizeof(float);
    std::memset(bytes, guard_byte, total_bytes);
    // The span is used only to pass the address; values are read back with memcpy, since reading
    // through a misaligned float pointer is not allowed.
    const std::span<float> out(reinterpret_cast<float*>(bytes + shift_bytes), n);
    // Only add (0) and div (3) run, to limit the cost of calls this large.
    for (int k : {0, 3}) {
        SCOPED_TRACE(ops[k].name);
        ASSERT_EQ(GetParam().kernels[k](a, b, out), SimdError::success);
        for (std::size_t i = 0; i < n; ++i) {
            float value;
            std::memcpy(&value, bytes + shift_bytes + i * sizeof(float), sizeof value);
            ASSERT_TRUE(bits_equal(value, ops[k].scalar(a[i], b[i]))) << "element " << i;
        }
        for (std::size_t i = 0; i < shift_bytes; ++i) ASSERT_EQ(bytes[i], guard_byte);
        // The buffer holds (n + 17)·4 bytes and the output ends at byte 5 + 4n, which leaves 63
        // trailing guard bytes to check.
        for (std::size_t i = shift_bytes + n * sizeof(float); i < total_bytes; ++i) ASSERT_EQ(bytes[i], guard_byte);
    }
}

// The streaming path keeps a's NaN too: its scalar prologue, streamed vectors and scalar rest.
TEST_P(BinaryTest, StreamingPathKeepsTheFirstOperandsNaN) {
    const NanPair pair = nan_pairs[0];
    const std::size_t n = streaming_threshold_elements + 13;
    const std::vector<float> a(n, std::bit_cast<float>(pair.a)), b(n, std::bit_cast<float>(pair.b));
    // n + 1 floats fit the output exactly at offset 1; this test checks only values, not guards.
    AlignedFloats buffer(n + 1);
    const std::span<float> out(buffer.data + 1, n);
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(ops[k].name);
        ASSERT_EQ(GetParam().kernels[k](a, b, out), SimdError::success);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bits_of(out[i]), pair.a) << "element " << i;
    }
}

TEST_P(BinaryTest, JustBelowTheStreamingThreshold) {
    // One element short of the threshold takes the ordinary stores; multiplication stands for all
    // four operations.
    check_large(GetParam().kernels[2], ops[2], streaming_threshold_elements - 1, 1);
}

// Streamed and ordinary stores give the same values, so the decision is tested on its own: from
// 2^21 elements, unless the output is short of float alignment. Only the addresses are examined.
TEST(StreamingStoresTest, DecidedByLengthAndElementAlignment) {
    // Static storage with alignas(64) gives a base on a 64-byte boundary. Lengths far past the
    // array are fine because only pointers are formed, never dereferenced.
    alignas(64) static float line[32];
    // Returns a pointer the given number of bytes past the start of the line.
    const auto at_byte = [](std::size_t offset) {
        return reinterpret_cast<const float*>(reinterpret_cast<const unsigned char*>(line) + offset);
    };
    struct Case {
        const char* name;
        std::size_t n;
        std::size_t byte_offset;
        bool streams;
    };
    // Offsets 4 and 60 are whole floats past the boundary, so they still stream. Offsets 1 and 6
    // are not multiples of 4, so they never stream, at any length.
    const Case cases[] = {
        {"2^21 - 1, aligned", streaming_threshold_elements - 1, 0, false},
        {"2^21, aligned", streaming_threshold_elements, 0, true},
        {"2^21, 4 bytes past a line", streaming_threshold_elements, 4, true},
        {"2^21 + 13, 60 bytes past a line", streaming_threshold_elements + 13, 60, true},
        {"2^21, 1 byte past a line", streaming_threshold_elements, 1, false},
        {"2^21 + 5, 6 bytes past a line", streaming_threshold_elements + 5, 6, false},
        {"2^21 - 1, 1 byte past a line", streaming_threshold_elements - 1, 1, false},
        {"empty", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zubrin_simd::dispatch::binary::uses_streaming_stores(c.n, at_byte(c.byte_offset)), c.streams);
    }
}

// The suffix of each test name is the variant's name, so failures name the instruction set.
INSTANTIATE_TEST_SUITE_P(Variants, BinaryTest, testing::ValuesIn(variants),
                         [](const testing::TestParamInfo<BinaryVariant>& info) { return std::string(info.param.name); });

}  // namespace
