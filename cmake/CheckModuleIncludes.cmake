# Checks one module's include lines against the module order; run by the
# build (see korvane_check_modules in cmake/Korvane.cmake) whenever a source
# of the module changes, and by Tests/cmake on small trees of its own.
#
#   cmake -DROOT=<source root> -DMODULE=<folder, e.g. SonvexAudio/Hub>
#         -DORDER=<folders from the bottom up, separated by "|">
#         -DLINKS=<folders the module links, separated by "|">
#         [-DSTAMP=<file touched on success>] -P CheckModuleIncludes.cmake
#
# A module may include its own headers and those of modules below it in the
# order; it must link every module it includes and include every module it
# links. A quoted include under one of the order's top folders that falls in
# no module is refused as well, so a header cannot slip past by living
# outside a module.
cmake_minimum_required(VERSION 3.25)

foreach(_required ROOT MODULE ORDER)
  if(NOT DEFINED ${_required})
    message(FATAL_ERROR "CheckModuleIncludes.cmake needs -D${_required}=...")
  endif()
endforeach()
string(REPLACE "|" ";" _order "${ORDER}")
string(REPLACE "|" ";" _links "${LINKS}")

list(FIND _order "${MODULE}" _own_rank)
if(_own_rank LESS 0)
  message(FATAL_ERROR "${MODULE} has no place in the module order")
endif()

# The top folders of the order ("Platform", "SonvexAudio", ...): a quoted
# include starting with one of these names a project header.
set(_tops)
foreach(_module IN LISTS _order)
  string(REGEX REPLACE "/.*" "" _top "${_module}")
  list(APPEND _tops "${_top}")
endforeach()
list(REMOVE_DUPLICATES _tops)

file(GLOB_RECURSE _files LIST_DIRECTORIES false
  "${ROOT}/${MODULE}/*.hpp" "${ROOT}/${MODULE}/*.cpp" "${ROOT}/${MODULE}/*.h")
list(SORT _files)

set(_errors)
set(_reported)
set(_included)
foreach(_file IN LISTS _files)
  file(RELATIVE_PATH _shown "${ROOT}" "${_file}")
  file(STRINGS "${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" _header "${_line}")
    string(REGEX REPLACE "/.*" "" _top "${_header}")
    if(NOT _top IN_LIST _tops OR _header STREQUAL _top)
      continue()
    endif()
    # The longest module folder that holds the header.
    set(_owner "")
    foreach(_module IN LISTS _order)
      string(LENGTH "${_module}/" _length)
      string(SUBSTRING "${_header}" 0 ${_length} _prefix)
      string(LENGTH "${_owner}" _owner_length)
      if(_prefix STREQUAL "${_module}/" AND _length GREATER _owner_length)
        set(_owner "${_module}")
      endif()
    endforeach()
    if(_owner STREQUAL "")
      list(APPEND _errors "${_shown} includes \"${_header}\", which belongs to no module")
      continue()
    endif()
    list(FIND _order "${_owner}" _rank)
    # One report per offending module, naming the first include of it.
    if(_owner IN_LIST _reported)
    elseif(_rank GREATER _own_rank)
      list(APPEND _errors "${_shown} includes \"${_header}\" of ${_owner}, which sits above ${MODULE}")
      list(APPEND _reported "${_owner}")
    elseif(NOT _owner STREQUAL MODULE AND NOT _owner IN_LIST _links)
      list(APPEND _errors "${_shown} includes \"${_header}\" of ${_owner}, which ${MODULE} does not link")
      list(APPEND _reported "${_owner}")
    endif()
    list(APPEND _included "${_owner}")
  endforeach()
endforeach()

foreach(_link IN LISTS _links)
  if(NOT _link IN_LIST _included)
    list(APPEND _errors "${MODULE} links ${_link} but includes none of its headers")
  endif()
endforeach()

if(_errors)
  list(JOIN _errors "\n  " _text)
  message(FATAL_ERROR "Module order broken:\n  ${_text}\n"
    "A module includes only itself and the modules it links, all below it in KORVANE_MODULE_ORDER (cmake/Korvane.cmake).")
endif()
if(DEFINED STAMP)
  file(TOUCH "${STAMP}")
endif()
