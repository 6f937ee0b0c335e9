# The judge inside the virtual machines of the i386 stages (tests/guest_probe.cpp,
# scripts/vm_stage.sh, scripts/busybox_stage.sh), built only when asked for:
# cmake --build DIR --target guest_probe.
add_executable(guest_probe EXCLUDE_FROM_ALL "${PROJECT_SOURCE_DIR}/tests/guest_probe.cpp")
target_compile_options(guest_probe PRIVATE
  -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Wpedantic)
if(KELVO_WERROR)
  target_compile_options(guest_probe PRIVATE -Werror)
endif()
set_target_properties(guest_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests")
option(KELVO_GUEST_PROBE_STATIC "Link guest_probe statically, for a guest without this build's libraries" OFF)
if(KELVO_GUEST_PROBE_STATIC)
  target_link_options(guest_probe PRIVATE -static)
endif()
