# Groups source files a few of one folder at a time, each group one translation unit: most of a
# file's compile is the headers it shares with its neighbours (the standard library, JSON, fmt,
# the core's own), so a group compiles them once. A group file includes its members relative to
# `root` (which must be on the include path) and is rewritten only when its list changes, so the
# compiler cache reuses it from one clone to the next.
#
# tessarine_group_units(<out_var> <root> <group_dir> <size> <sources...>)
#   out_var    receives the group files, in order
#   root       the folder the members are named from
#   group_dir  where the group files are written; a group is named <folder>_<index>.cpp, the
#              folder relative to `root` with '_' for '/' (notes/prompt: notes_prompt_0.cpp)
#   size       most members of one group (1: a group per file)
function(tessarine_group_units out_var root group_dir size)
  set(_sources ${ARGN})
  list(SORT _sources)
  set(_units "")
  set(_group_dir "")
  set(_group_lines "")
  set(_group_count 0)
  set(_group_index 0)
  foreach(src ${_sources} "")
    get_filename_component(_dir "${src}" DIRECTORY)
    if(_group_count GREATER 0 AND (src STREQUAL "" OR NOT _dir STREQUAL _group_dir
                                    OR _group_count EQUAL size))
      file(RELATIVE_PATH _mod "${root}" "${_group_dir}")
      string(REPLACE "/" "_" _mod "${_mod}")
      set(_unit "${group_dir}/${_mod}_${_group_index}.cpp")
      file(CONFIGURE OUTPUT "${_unit}" CONTENT "${_group_lines}")
      list(APPEND _units "${_unit}")
      math(EXPR _group_index "${_group_index} + 1")
      # A folder's files may come in two runs around a folder inside it (notes/pipeline.cpp,
      # notes/prompt/..., notes/queue_commands.cpp): its numbering goes on where it stopped.
      set(_next_index_${_mod} ${_group_index})
      set(_group_lines "")
      set(_group_count 0)
    endif()
    if(NOT src STREQUAL "")
      if(NOT _dir STREQUAL _group_dir)
        file(RELATIVE_PATH _next_mod "${root}" "${_dir}")
        string(REPLACE "/" "_" _next_mod "${_next_mod}")
        if(DEFINED _next_index_${_next_mod})
          set(_group_index ${_next_index_${_next_mod}})
        else()
          set(_group_index 0)
        endif()
      endif()
      set(_group_dir "${_dir}")
      file(RELATIVE_PATH _rel "${root}" "${src}")
      string(APPEND _group_lines "#include \"${_rel}\"\n")
      math(EXPR _group_count "${_group_count} + 1")
    endif()
  endforeach()
  set(${out_var} ${_units} PARENT_SCOPE)
endfunction()
