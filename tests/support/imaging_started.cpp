// Starts the imaging layer once for a whole test program.
#include "imaging/imaging.h"

#include <gtest/gtest.h>

namespace {

class ImagingStarted : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_EQ(imaging::startup(m_token), imaging::Status::Ok); }
    void TearDown() override { imaging::shutdown(m_token); }

  private:
    imaging::StartupToken m_token;
};

[[maybe_unused]] const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ImagingStarted);

} // namespace
