# The two tray images, compiled into qk_app as byte arrays and decoded by qk_base_png.
# Included by app/src/CMakeLists.txt; also run as a script (cmake -P) to write the
# generated source, so the build needs nothing but CMake itself.

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: -DOUT=<source> -DIDLE=<png> -DACTIVE=<png>
  function(qk_byte_array name file out_var)
    file(READ ${file} hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
    set(${out_var} "extern const unsigned char ${name}[] = {\n    ${bytes}\n};\nextern const std::size_t ${name}_size = ${size};\n" PARENT_SCOPE)
  endfunction()
  qk_byte_array(kIdleTrayPng ${IDLE} idle)
  qk_byte_array(kActiveTrayPng ${ACTIVE} active)
  file(WRITE ${OUT}.tmp "// Generated from the tray PNGs by tray_images.cmake.\n#include <cstddef>\n\nnamespace qk::app {\n\n${idle}\n${active}\n}  // namespace qk::app\n")
  file(RENAME ${OUT}.tmp ${OUT})
  return()
endif()

set(QK_TRAY_IDLE_PNG ${CMAKE_CURRENT_SOURCE_DIR}/lib/tray_images/tray-idle.png)
set(QK_TRAY_ACTIVE_PNG ${CMAKE_CURRENT_SOURCE_DIR}/lib/tray_images/tray-active.png)
set(QK_TRAY_IMAGES_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/tray_image_data.cpp)
add_custom_command(
  OUTPUT ${QK_TRAY_IMAGES_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DOUT=${QK_TRAY_IMAGES_SOURCE} -DIDLE=${QK_TRAY_IDLE_PNG}
          -DACTIVE=${QK_TRAY_ACTIVE_PNG} -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${QK_TRAY_IDLE_PNG} ${QK_TRAY_ACTIVE_PNG} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the tray images"
  VERBATIM)
target_sources(qk_app PRIVATE ${QK_TRAY_IMAGES_SOURCE})

target_link_libraries(qk_app PRIVATE qk_base_png)
