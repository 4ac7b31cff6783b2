// A test fixture run once per compiled copy of the vector loops (baseline and AVX2), so that a
// machine with AVX2 checks the baseline copy too. The AVX2 run is skipped on a processor
// without it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "audio/vector_copy.h"

namespace lumarelle::audio {

inline void PrintTo(VectorCopy copy, std::ostream* os) {
  *os << (copy == VectorCopy::avx2 ? "avx2" : "baseline");
}

}  // namespace lumarelle::audio

namespace lumarelle::testing {

class EachVectorCopy : public ::testing::TestWithParam<audio::VectorCopy> {
 protected:
  void SetUp() override {
    if (!audio::vector_copy_supported(GetParam())) {
      GTEST_SKIP() << "this processor has no AVX2";
    }
    previous_ = audio::force_vector_copy_for_testing(GetParam());
    ASSERT_EQ(audio::vector_copy(), GetParam());
  }
  void TearDown() override {
    if (previous_) audio::force_vector_copy_for_testing(*previous_);
  }

 private:
  std::optional<audio::VectorCopy> previous_;
};

inline const auto kEachVectorCopy =
    ::testing::Values(audio::VectorCopy::baseline, audio::VectorCopy::avx2);

inline std::string vector_copy_name(const ::testing::TestParamInfo<audio::VectorCopy>& info) {
  return info.param == audio::VectorCopy::avx2 ? "avx2" : "baseline";
}

}  // namespace lumarelle::testing
