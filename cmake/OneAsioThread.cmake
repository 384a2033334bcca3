# Fails the Windows build when its objects do not all use the same type for Asio's own
# threads (cmake/WindowsDependencies.cmake says why that matters and sets the choice).
# Every unit that makes or joins such a thread carries the type's functions, so reading
# the symbols of every object shows which type each unit chose.
#   cmake -DNM=<nm> -DOBJECTS=<file listing the objects> -DSTAMP=<file> -P OneAsioThread.cmake
file(STRINGS ${OBJECTS} objects)
list(FILTER objects EXCLUDE REGEX "^$")
# A check that reads nothing proves nothing: an empty list (a wrong file, a target whose
# objects went elsewhere) must stop the build, not pass it.
if(NOT objects)
  message(FATAL_ERROR "No objects to check: ${OBJECTS} lists none")
endif()
execute_process(COMMAND ${NM} -A ${objects}
                COMMAND grep -E "boost4asio6detail(10win_thread|12posix_thread|10std_thread)"
                OUTPUT_VARIABLE symbols ERROR_VARIABLE nm_errors RESULT_VARIABLE results)
if(nm_errors)
  message(FATAL_ERROR "Reading the objects' symbols failed: ${nm_errors}")
endif()
string(REPLACE "\n" ";" symbols "${symbols}")
foreach(kind win_thread posix_thread std_thread)
  set(units_${kind})
endforeach()
foreach(line IN LISTS symbols)
  # "<object>:<address> <type> <symbol>"
  if(line MATCHES "^(.*\\.obj):.*boost4asio6detail[0-9]+(win_thread|posix_thread|std_thread)")
    list(APPEND units_${CMAKE_MATCH_2} ${CMAKE_MATCH_1})
  endif()
endforeach()
set(kinds)
foreach(kind win_thread posix_thread std_thread)
  list(REMOVE_DUPLICATES units_${kind})
  if(units_${kind})
    list(APPEND kinds ${kind})
  endif()
endforeach()
list(LENGTH kinds count)
# The program starts Asio's threads, so some unit carries their functions. None found means
# the symbols were not read as expected (another object suffix, another mangling), and the
# agreement below would hold without anything having been compared.
if(count EQUAL 0)
  list(LENGTH objects n)
  message(FATAL_ERROR "None of the ${n} objects listed in ${OBJECTS} carries Asio's thread "
                      "functions (boost::asio::detail::posix_thread, win_thread or std_thread): "
                      "nothing was checked")
endif()
if(count GREATER 1 OR units_win_thread OR units_std_thread)
  set(report "")
  foreach(kind IN LISTS kinds)
    list(LENGTH units_${kind} n)
    list(SUBLIST units_${kind} 0 10 shown)
    list(JOIN shown "\n    " names)
    if(n GREATER 10)
      string(APPEND names "\n    …")
    endif()
    string(APPEND report "\n  ${n} unit(s) with ${kind}:\n    ${names}")
  endforeach()
  message(FATAL_ERROR "Every unit must use Asio's posix_thread (BOOST_ASIO_HAS_PTHREADS=1, "
                      "cmake/WindowsDependencies.cmake); these do not all agree:${report}")
endif()
file(TOUCH ${STAMP})
