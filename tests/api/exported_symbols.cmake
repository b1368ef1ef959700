# The shared library exports exactly the 50 functions of the public header: every one,
# and nothing else (no runtime, no C++ library objects, no helpers).
#   cmake -DNM=<nm> -DLIBRARY=<libzentile.so> -P exported_symbols.cmake
#   cmake -DOBJDUMP=<objdump> -DLIBRARY=<zentile.dll> -P exported_symbols.cmake
# A DLL's export table names no symbol types: there every export is checked by name.
set(expected
  zentile_strerror
  zentile_open zentile_close zentile_is_valid zentile_set_log_cb
  zentile_create_view zentile_destroy_view zentile_set_view_enabled zentile_is_view_enabled
  zentile_set_view_position_on_desktop zentile_get_view_position zentile_set_view_size
  zentile_get_view_size
  zentile_create_sprite zentile_destroy_sprite zentile_add_sprite zentile_remove_sprite
  zentile_contains_sprite zentile_get_sprite_count zentile_set_sprite_enabled
  zentile_is_sprite_enabled zentile_set_sprite_position zentile_get_sprite_position
  zentile_set_sprite_size zentile_get_sprite_size zentile_set_sprite_rotation
  zentile_get_sprite_theta zentile_get_sprite_pivot zentile_set_sprite_material
  zentile_get_sprite_material zentile_remove_sprite_material zentile_set_sprite_depth
  zentile_get_sprite_depth
  zentile_create_material zentile_destroy_material zentile_add_material_texture
  zentile_remove_material_texture zentile_get_material_texture zentile_set_material_uv
  zentile_get_material_uv zentile_set_material_wrapping_mode
  zentile_get_material_wrapping_mode
  zentile_create_texture zentile_destroy_texture zentile_set_texture_data
  zentile_get_texture_size zentile_set_texture_data_partial zentile_get_texture_data_size
  zentile_diag_set_server_enabled zentile_diag_get_server_path)

list(LENGTH expected count)
if(NOT count EQUAL 50)
  message(FATAL_ERROR "the expected list holds ${count} names, not 50")
endif()

if(OBJDUMP)
  set(tool ${OBJDUMP} -p)
else()
  set(tool ${NM} -D --defined-only)
endif()
execute_process(COMMAND ${tool} ${LIBRARY}
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${tool} failed on ${LIBRARY}: ${errors}")
endif()

set(exported)
string(REPLACE "\n" ";" lines "${listing}")
if(OBJDUMP)
  # The export name table: "[Ordinal/Name Pointer] Table", then "\t[   n] <name>" lines.
  set(in_names FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
      set(in_names TRUE)
    elseif(in_names AND line MATCHES "^\t\\[ *[0-9]+\\] (.+)$")
      list(APPEND exported ${CMAKE_MATCH_1})
    elseif(in_names)
      set(in_names FALSE)
    endif()
  endforeach()
else()
  # "<address> <type> <name>[@version]" per line; functions must be text symbols (T).
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^@ ]+)")
      list(APPEND exported ${CMAKE_MATCH_2})
      set(type_of_${CMAKE_MATCH_2} ${CMAKE_MATCH_1})
    endif()
  endforeach()
endif()

set(missing ${expected})
list(REMOVE_ITEM missing ${exported})
set(unexpected ${exported})
list(REMOVE_ITEM unexpected ${expected})
set(not_functions)
foreach(name IN LISTS expected)
  if(DEFINED type_of_${name} AND NOT type_of_${name} STREQUAL "T")
    list(APPEND not_functions "${name} (${type_of_${name}})")
  endif()
endforeach()

set(report "")
if(missing)
  string(JOIN "\n  " text ${missing})
  string(APPEND report "not exported:\n  ${text}\n")
endif()
if(unexpected)
  string(JOIN "\n  " text ${unexpected})
  string(APPEND report "exported but not part of the API:\n  ${text}\n")
endif()
foreach(entry IN LISTS not_functions)
  string(APPEND report "exported but not as a function: ${entry}\n")
endforeach()
if(report)
  message(FATAL_ERROR "${LIBRARY}:\n${report}")
endif()
message(STATUS "${LIBRARY} exports exactly the ${count} API functions")
