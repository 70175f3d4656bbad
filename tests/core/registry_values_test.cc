/*
 * Tests read_registry_values against a fake registry, and the native registry on a host where no
 * real key is found. A read returns only the requested names that the key holds, with values
 * exactly as stored. A key that is absent throws NotFound.
 */
#include "tessovar/core/registry_values.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "support/fake_service_host.h"
#include "tessovar/core/errors.h"

namespace tessovar::core {
namespace {

constexpr std::string_view KEY = "SYSTEM\\CurrentControlSet\\Services\\Test\\Parameters";

TEST(ReadRegistryValues, KeepsStoredValuesAndLeavesAbsentOnesOut) {
  test_support::FakeRegistry registry;
  // "NotAsked" is stored but not requested, and "Missing" is requested but not stored. Neither
  // appears in the result, so the result holds only names that are both asked for and present.
  registry.set_key(std::string(KEY), {{"Text", std::string("%ProgramData%\\x")},
                                      {"Number", std::int64_t{0}},
                                      {"Empty", std::string()},
                                      {"NotAsked", std::int64_t{7}}});
  const std::array<std::string_view, 4> names = {"Text", "Number", "Empty", "Missing"};
  const RegistryValues values = read_registry_values(registry, KEY, names);
  // Values as stored: references unexpanded, 0 and "" kept (whether they count is the caller's).
  EXPECT_EQ(values, (RegistryValues{{"Text", std::string("%ProgramData%\\x")},
                                    {"Number", std::int64_t{0}},
                                    {"Empty", std::string()}}));
}

TEST(ReadRegistryValues, AMissingKeyIsNotFound) {
  test_support::FakeRegistry registry;
  const std::array<std::string_view, 1> names = {"Text"};
  // An absent key throws rather than yielding an empty map, so callers can tell "no key" from "no
  // values".
  EXPECT_THROW(read_registry_values(registry, KEY, names), NotFound);
}

TEST(NativeRegistry, OffWindowsEveryKeyIsMissing) {
  // The native registry opens no key here, so even this standard service path throws NotFound.
  EXPECT_THROW(native_registry().open_local_machine_key(KEY), NotFound);
}

}  // namespace
}  // namespace tessovar::core
