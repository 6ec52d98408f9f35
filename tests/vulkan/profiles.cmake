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

# Only where the layer is built (a build with a Vulkan device to test on).
if(NOT TARGET pelkar_device_profile_layer)
  return()
endif()

set(pelkar_profiles minimum raspberry_pi discrete mali)
# pelkar_test_environment: what every test of the project runs with, if set.
set(pelkar_profile_environment
  "PELKAR_VULKAN_VALIDATION=1"
  "VK_INSTANCE_LAYERS=VK_LAYER_PELKAR_device_profile_validated"
  "OCL_ICD_VENDORS=${pelkar_no_opencl_vendors}"  # the OpenCL cases run once, outside the profiles
  ${pelkar_test_environment})
# In a sanitizer build the validation layer's own leftovers at exit are not
# ours; their list stays off stderr, which the program's test holds empty.
set(pelkar_profile_environment_modification
  "VK_ADD_LAYER_PATH=path_list_prepend:${PELKAR_PROFILE_LAYER_DIR}"
  "LSAN_OPTIONS=set:suppressions=${CMAKE_CURRENT_LIST_DIR}/validation_layer.supp:print_suppressions=0")
# An empty run must not pass: a filter that matches nothing, or a device the
# layer did not dress (lavapipe as itself is a CPU, never *_gpu).
set(pelkar_empty_run "\\[  PASSED  \\] 0 tests")

add_executable(pelkar_vulkan_fault_tests vulkan_faults_test.cpp)
target_compile_definitions(pelkar_vulkan_fault_tests PRIVATE
  PELKAR_DEVICES_PATH="$<TARGET_FILE:pelkar_devices>")
target_link_libraries(pelkar_vulkan_fault_tests PRIVATE pelkar_engine pelkar_test_includes pelkar_warnings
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
  set(gpu_filter "*_discrete*:*_integrated*")
  if(profile STREQUAL "raspberry_pi" OR profile STREQUAL "discrete")
    string(APPEND gpu_filter ":-*SumsAViewLongerThanOneBinding*")
  endif()
  add_test(NAME profile.${profile}.accelerator_tests COMMAND pelkar_tests --gtest_filter=${gpu_filter})
  add_test(NAME profile.${profile}.device COMMAND pelkar_vulkan_fault_tests --gtest_filter=ProfileDevice.*)
  # The whole program, which runs its GPU pass on the default accelerator.
  # Not its address-space cap: that starves the Vulkan loader and the layers
  # before the program's own allocation, which is the case it holds.
  add_test(NAME profile.${profile}.program COMMAND run_program_test
           --gtest_filter=-Program.ReportsAFailureOnStandardErrorAndExitsWithOne)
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

# Faults the layer injects, one process each (the layer counts calls per
# process): the fault, the step of the session in vulkan_faults_test.cpp that
# makes that call, the call's name in the message, and the profile. The k-th
# call of a session: allocations 1-3 are the device's first objects (made by
# the first Reducer), 4 an array's memory, 5 its upload staging, 6 the
# read-back staging of a reduce's partial sums, 7 that of a copy to the host;
# pipelines are made by the first Reducer; submissions and waits are those of
# the array's upload (1), the reduce (2), the read-back (3), the write (4), the
# reduce of a section (5) and of host memory (6); the fill-device Reducer
# makes the pipeline after the first Reducer's (19 on raspberry_pi, whose
# tiles of at most 256 threads leave the first Reducer 18).
# Out-of-memory cases run under validation, so that the paths that unwind a
# failed call are validated too. Lost devices run without it: after a loss
# the validation layer never learns that the queue's work has ended, and
# reports every object destroyed at exit as still in use.
set(pelkar_fault_cases
  "allocate:1|reducer|vkAllocateMemory|minimum"
  "allocate:4|array|vkAllocateMemory|discrete"
  "allocate:5|array|vkAllocateMemory|discrete"
  "allocate:6|reduce|vkAllocateMemory|mali"
  "allocate:7|read_back|vkAllocateMemory|mali"
  "pipeline:1|reducer|vkCreateComputePipelines|raspberry_pi"
  "pipeline:18|reducer|vkCreateComputePipelines|raspberry_pi"
  "pipeline:19|fill_reducer|vkCreateComputePipelines|raspberry_pi"
  "submit:1|array|Queue::submit|mali"
  "submit:2|reduce|Queue::submit|discrete"
  "submit:6|reduce_host_memory|Queue::submit|mali"
  "wait:1|array|waitForFences|minimum"
  "wait:2|reduce|waitForFences|mali"
  "wait:3|read_back|waitForFences|discrete"
  "wait:4|write|waitForFences|raspberry_pi")
foreach(fault_case IN LISTS pelkar_fault_cases)
  string(REPLACE "|" ";" fault_case "${fault_case}")
  list(GET fault_case 0 fault)
  list(GET fault_case 1 step)
  list(GET fault_case 2 call)
  list(GET fault_case 3 profile)
  string(REPLACE ":" "_" name "${fault}")
  set(environment
    "PELKAR_DEVICE_PROFILE=${profile}"
    "PELKAR_DEVICE_PROFILE_FAULTS=${fault}"
    "PELKAR_FAULT_STEP=${step}"
    "PELKAR_FAULT_CALL=${call}"
    ${pelkar_test_environment})
  if(fault MATCHES "^(allocate|pipeline):")
    set(test_filter "VulkanFaults.OutOfMemoryFailsTheCallThatMetItAndNothingElse")
    list(APPEND environment "${pelkar_profile_environment}")
  else()
    set(test_filter "VulkanFaults.LostDeviceFailsEveryLaterCallAtOnce")
    list(APPEND environment "VK_INSTANCE_LAYERS=VK_LAYER_PELKAR_device_profile")
  endif()
  add_test(NAME profile.fault.${name} COMMAND pelkar_vulkan_fault_tests --gtest_filter=${test_filter})
  # A lost device must not hang a wait: the timeout fails it.
  set_tests_properties(profile.fault.${name} PROPERTIES
    ENVIRONMENT "${environment}"
    ENVIRONMENT_MODIFICATION "${pelkar_profile_environment_modification}"
    FAIL_REGULAR_EXPRESSION "${pelkar_empty_run}|\\[  SKIPPED \\]"
    TIMEOUT 120)
endforeach()

# A device with no coherent memory (which Vulkan does not allow): every
# flush and invalidation on the engine's paths is needed there. Its limits
# are mali's, so the engine's tests alone show what it adds.
add_test(NAME profile.non_coherent.accelerator_tests
         COMMAND pelkar_tests --gtest_filter=*_discrete*:*_integrated*)
set_tests_properties(profile.non_coherent.accelerator_tests PROPERTIES
  ENVIRONMENT "${pelkar_profile_environment};PELKAR_DEVICE_PROFILE=non_coherent"
  ENVIRONMENT_MODIFICATION "${pelkar_profile_environment_modification}"
  FAIL_REGULAR_EXPRESSION "${pelkar_empty_run}"
  TIMEOUT 300)

# The program's GPU pass runs on the simulated GPU, the default accelerator:
# lost at a submission there (its upload of the data), the program fails with
# one line (run_program_test checks that such a failure exits with 1).
add_test(NAME profile.discrete.program_on_a_lost_device COMMAND ${PELKAR_PROGRAM})
set(environment
  "PELKAR_DEVICE_PROFILE=discrete"
  "PELKAR_DEVICE_PROFILE_FAULTS=submit:3"
  "VK_INSTANCE_LAYERS=VK_LAYER_PELKAR_device_profile"
  ${pelkar_test_environment})
set_tests_properties(profile.discrete.program_on_a_lost_device PROPERTIES
  ENVIRONMENT "${environment}"
  ENVIRONMENT_MODIFICATION "${pelkar_profile_environment_modification}"
  PASS_REGULAR_EXPRESSION "\npelkar: Vulkan device \"vulkan:[^\"]+\": call failed: [^\n]*ErrorDeviceLost[^\n]*\\(result code 0x80e10001\\)"
  TIMEOUT 120)
