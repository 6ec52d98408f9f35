# The engine on simulated GPUs: lavapipe made to report another class of
# device by VK_LAYER_PELKAR_device_profile (profile_layer/), beneath the
# Khronos validation layer so that validation checks pelkar against the
# profile's limits. Included from tests/vulkan/CMakeLists.txt after
# add_subdirectory(profile_layer).
#
# Validation: the meta-layer VK_LAYER_PELKAR_device_profile_validated stacks
# the validation layer above the profile layer; PELKAR_VULKAN_VALIDATION=1
# makes pelkar enable the same validation layer itself and collect its
# messages, each of which fails the call that follows. The loader loads a
# layer once, so the two requests make one validation layer, above the
# profile layer (VK_LOADER_DEBUG=layer shows the chain).

set(pelkar_profiles minimum raspberry_pi discrete mali)
set(pelkar_profile_environment
  "PELKAR_VULKAN_VALIDATION=1"
  "VK_INSTANCE_LAYERS=VK_LAYER_PELKAR_device_profile_validated")
set(pelkar_profile_environment_modification
  "VK_ADD_LAYER_PATH=path_list_prepend:${PELKAR_PROFILE_LAYER_DIR}"
  "${pelkar_lsan}")
# An empty run must not pass: a filter that matches nothing, or a device the
# layer did not dress (lavapipe as itself is a CPU, never *_gpu).
set(pelkar_empty_run "\\[  PASSED  \\] 0 tests")

add_executable(pelkar_vulkan_fault_tests vulkan_faults_test.cpp)
target_compile_definitions(pelkar_vulkan_fault_tests PRIVATE
  PELKAR_DEVICES_PATH="$<TARGET_FILE:pelkar_devices>")
target_link_libraries(pelkar_vulkan_fault_tests PRIVATE pelkar_engine pelkar_private_headers pelkar_warnings
                      GTest::gtest_main)
add_dependencies(pelkar_vulkan_fault_tests pelkar_device_profile_layer pelkar_devices)
add_dependencies(pelkar_tests pelkar_device_profile_layer)

foreach(profile IN LISTS pelkar_profiles)
  set(environment "${pelkar_profile_environment};PELKAR_DEVICE_PROFILE=${profile}")
  # Every test of pelkar_tests that runs on each accelerator, on the simulated
  # GPU. The layer cannot widen lavapipe's 128 MiB binding: on the profiles
  # that promise more, a view of 256 MiB bound whole is refused at submission,
  # so the test of a view beyond one binding cannot run there (on minimum and
  # mali it runs, in two pieces).
  set(gpu_filter "*_discrete_gpu*:*_integrated_gpu*")
  if(profile STREQUAL "raspberry_pi" OR profile STREQUAL "discrete")
    string(APPEND gpu_filter ":-*SumsAViewLongerThanOneBinding*")
  endif()
  add_test(NAME profile.${profile}.accelerator_tests COMMAND pelkar_tests --gtest_filter=${gpu_filter})
  add_test(NAME profile.${profile}.device COMMAND pelkar_vulkan_fault_tests --gtest_filter=ProfileDevice.*)
  # The whole program, which runs its GPU pass on the default accelerator.
  add_test(NAME profile.${profile}.program COMMAND run_program_test)
  # A validation message fails the run: the layer must reject a provoked error.
  add_test(NAME profile.${profile}.validation_is_on
    COMMAND pelkar_vulkan_tests --gtest_filter=*ValidationLayerReportsAProvokedError*)
  set_tests_properties(
    profile.${profile}.accelerator_tests profile.${profile}.device profile.${profile}.program
    profile.${profile}.validation_is_on
    PROPERTIES
      ENVIRONMENT "${environment}"
      ENVIRONMENT_MODIFICATION "${pelkar_profile_environment_modification}"
      FAIL_REGULAR_EXPRESSION "${pelkar_empty_run}"
      TIMEOUT 300)
  # These two skip only where the layer or the device is missing.
  set_tests_properties(profile.${profile}.device profile.${profile}.validation_is_on PROPERTIES
    FAIL_REGULAR_EXPRESSION "${pelkar_empty_run}|\\[  SKIPPED \\]")
endforeach()
