# The test-only libraries preloaded in front of the program (never installed):
# the pty shim that gives pseudo-terminal pairs null-modem lines, and the FTDI
# chip emulator in place of libusb. Both are built without sanitizers, into
# the build's tests folder, for the tests, the benchmark's real-driver rows
# and scripts/run-emulated.
find_package(Threads REQUIRED)
set(VARNEL_PRELOAD_DIR ${CMAKE_BINARY_DIR}/tests)

add_library(varnel-ptyshim SHARED ${CMAKE_SOURCE_DIR}/tests/ptyshim/ptyshim.cpp)
set_target_properties(varnel-ptyshim PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra" LINK_OPTIONS "" AUTOMOC OFF
  LIBRARY_OUTPUT_DIRECTORY ${VARNEL_PRELOAD_DIR})
target_link_libraries(varnel-ptyshim PRIVATE ${CMAKE_DL_LIBS})

set(VARNEL_USBEMU_DIR ${CMAKE_SOURCE_DIR}/tests/usbemu)
add_library(varnel-usbemu SHARED
  ${VARNEL_USBEMU_DIR}/usbemu.cpp ${VARNEL_USBEMU_DIR}/usbemu_async.cpp ${VARNEL_USBEMU_DIR}/usbemu_chip.cpp
  ${VARNEL_USBEMU_DIR}/usbemu_requests.cpp ${VARNEL_USBEMU_DIR}/usbemu_testapi.cpp ${VARNEL_USBEMU_DIR}/usbemu_uart.cpp
  ${VARNEL_USBEMU_DIR}/usbemu_bus.cpp ${VARNEL_USBEMU_DIR}/usbemu_udev.cpp)
set_target_properties(varnel-usbemu PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra" LINK_OPTIONS "" AUTOMOC OFF
  LIBRARY_OUTPUT_DIRECTORY ${VARNEL_PRELOAD_DIR})
target_link_options(varnel-usbemu PRIVATE -Wl,--version-script=${VARNEL_USBEMU_DIR}/usbemu.map)
set_target_properties(varnel-usbemu PROPERTIES LINK_DEPENDS ${VARNEL_USBEMU_DIR}/usbemu.map)
target_include_directories(varnel-usbemu PRIVATE ${LIBUSB_INCLUDE_DIRS})
target_link_libraries(varnel-usbemu PRIVATE Threads::Threads ${CMAKE_DL_LIBS})

# With sanitizers, their runtime must come first in LD_PRELOAD.
set(VARNEL_PRELOAD_FRONT "")
if(VARNEL_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE VARNEL_PRELOAD_ASAN OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(VARNEL_PRELOAD_FRONT "${VARNEL_PRELOAD_ASAN}:")
endif()
