# Runs the module include check on a three-module tree (Base/Low below
# Base/Mid below Top) with one file changed per case, and fails on the first
# case whose outcome or message is not the expected one.
cmake_minimum_required(VERSION 3.25)

set(_order "Base/Low|Base/Mid|Top")
set(_failures)

# check(<name> <links of Base/Mid> <expected message or "">): writes the tree
# with ${extra} appended to Base/Mid/Mid.cpp and checks Base/Mid.
function(check name links expected)
  set(root ${WORK}/${name})
  file(REMOVE_RECURSE ${root})
  file(WRITE ${root}/Base/Low/Low.hpp "#pragma once\n")
  file(WRITE ${root}/Top/Top.hpp "#pragma once\n#include \"Base/Mid/Mid.hpp\"\n")
  file(WRITE ${root}/Base/Mid/Mid.hpp "#pragma once\n#include <vector>\n#include \"Base/Low/Low.hpp\"\n")
  file(WRITE ${root}/Base/Mid/Mid.cpp "#include \"Base/Mid/Mid.hpp\"\n#include \"local.h\"\n${extra}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DROOT=${root} -DMODULE=Base/Mid -DORDER=${_order} -DLINKS=${links}
            -DSTAMP=${root}/stamp -P ${CHECK}
    RESULT_VARIABLE result
    ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \t\r\n]+" " " output "${output}")
  if(expected STREQUAL "")
    if(NOT result EQUAL 0 OR NOT EXISTS ${root}/stamp)
      set(_failures "${_failures}\n${name}: refused a sound tree: ${output}" PARENT_SCOPE)
    endif()
  elseif(result EQUAL 0)
    set(_failures "${_failures}\n${name}: passed, expected \"${expected}\"" PARENT_SCOPE)
  elseif(NOT output MATCHES "${expected}")
    set(_failures "${_failures}\n${name}: said \"${output}\", expected \"${expected}\"" PARENT_SCOPE)
  elseif(EXISTS ${root}/stamp)
    set(_failures "${_failures}\n${name}: failed but left its stamp" PARENT_SCOPE)
  endif()
endfunction()

set(extra "")
check(sound "Base/Low" "")
set(extra "  #  include \"Top/Top.hpp\"\n")
check(upward "Base/Low" "Base/Mid/Mid.cpp includes \"Top/Top.hpp\" of Top, which sits above Base/Mid")
set(extra "#include \"Base/Other/Other.hpp\"\n")
check(outside "Base/Low" "includes \"Base/Other/Other.hpp\", which belongs to no module")
set(extra "")
check(unlinked "" "Base/Mid/Mid.hpp includes \"Base/Low/Low.hpp\" of Base/Low, which Base/Mid does not link")
check(unused "Base/Low|Top" "Base/Mid links Top but includes none of its headers")

if(_failures)
  message(FATAL_ERROR "Module include check:${_failures}")
endif()
