# The interpreter that renders the player's text (cmake/player_readme.py) with markdown-it.
# Debian's python3-markdown-it is installed for Debian's own python3, which a pyenv or virtual
# environment's interpreter running the build does not see; the build takes the first of the two
# that imports it, so that no script reaches into another interpreter's folders.
include_guard(GLOBAL)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
if(NOT QUELM_MARKDOWN_PYTHON)
  foreach(candidate IN ITEMS ${Python3_EXECUTABLE} /usr/bin/python3)
    execute_process(COMMAND ${candidate} -c "import markdown_it" RESULT_VARIABLE imported OUTPUT_QUIET ERROR_QUIET)
    if(imported EQUAL 0)
      set(QUELM_MARKDOWN_PYTHON ${candidate} CACHE FILEPATH "A python3 that imports markdown_it")
      break()
    endif()
  endforeach()
endif()
if(NOT QUELM_MARKDOWN_PYTHON)
  message(FATAL_ERROR "no python3 here imports markdown_it: install Debian's python3-markdown-it (make deps)")
endif()
