# Places the shipped files into the build tree, beside the executables, where a development run
# reads and writes them. Run as a script: -DSOURCE=<resources> -DDEST=<build dir>.
#
# The build tree is also where a developer's or teacher's run keeps its settings, edited pages and
# students' records, so a build must not undo them. Each placed file's SHA-256 is kept in
# DEST/data/placed-files.txt (the same record and rule as the program's restoration):
# - a missing file is placed, except a sample record or upload of the starter courseware that was
#   placed before (the teacher deleted it: it stays deleted);
# - a file whose content is still what was placed last time is updated to the shipped version;
# - a file changed since it was placed (or never placed, such as saved settings) is kept.
# Files that the build places itself (the browser libraries in web/) are not in this record.
cmake_minimum_required(VERSION 3.21)

set(record ${DEST}/data/placed-files.txt)

# Known hashes as variables named after the MD5 of the path, so that any file name is usable.
if(EXISTS ${record})
  file(STRINGS ${record} lines ENCODING UTF-8)
  foreach(line IN LISTS lines)
    string(LENGTH "${line}" length)
    if(length GREATER 65 AND line MATCHES "^([0-9a-f]+) (.+)$")
      string(LENGTH "${CMAKE_MATCH_1}" hash_length)
      if(NOT hash_length EQUAL 64)
        continue()
      endif()
      set(hash ${CMAKE_MATCH_1})
      set(path "${CMAKE_MATCH_2}")
      string(MD5 key "${path}")
      set(placed_${key} ${hash})
      list(APPEND placed_keys ${key})
      set(path_${key} "${path}")
    endif()
  endforeach()
endif()

set(changed FALSE)
file(GLOB_RECURSE shipped LIST_DIRECTORIES FALSE RELATIVE ${SOURCE} ${SOURCE}/*)
foreach(relative IN LISTS shipped)
  set(source ${SOURCE}/${relative})
  set(destination ${DEST}/${relative})
  string(MD5 key "${relative}")
  file(SHA256 ${source} source_hash)
  get_filename_component(folder ${destination} DIRECTORY)
  if(NOT EXISTS ${destination})
    if(DEFINED placed_${key} AND relative MATCHES "^我的课件/(.+/)?(data|uploads)/")
      continue()
    endif()
    file(COPY ${source} DESTINATION ${folder})
  else()
    file(SHA256 ${destination} current_hash)
    if(NOT current_hash STREQUAL source_hash)
      if(DEFINED placed_${key} AND current_hash STREQUAL placed_${key})
        # file(COPY) skips a destination with the source's time stamp, which an edit within
        # the same second can leave.
        file(REMOVE ${destination})
        file(COPY ${source} DESTINATION ${folder})
      else()
        message(STATUS "Keeping ${relative} in the build tree: changed since it was placed")
        continue()
      endif()
    endif()
  endif()
  if(NOT "${placed_${key}}" STREQUAL source_hash)
    if(NOT DEFINED placed_${key})
      list(APPEND placed_keys ${key})
      set(path_${key} "${relative}")
    endif()
    set(placed_${key} ${source_hash})
    set(changed TRUE)
  endif()
endforeach()

# Empty folders of the starter courseware are part of it too.
file(GLOB_RECURSE folders LIST_DIRECTORIES TRUE RELATIVE ${SOURCE} ${SOURCE}/*)
foreach(relative IN LISTS folders)
  if(IS_DIRECTORY ${SOURCE}/${relative})
    file(MAKE_DIRECTORY ${DEST}/${relative})
  endif()
endforeach()

if(changed)
  set(lines "# Shipped files as placed here: SHA-256 and path. Kept by Tavrin; do not edit.\n")
  set(entries "")
  foreach(key IN LISTS placed_keys)
    list(APPEND entries "${path_${key}}\t${placed_${key}}")
  endforeach()
  list(SORT entries)
  foreach(entry IN LISTS entries)
    string(REGEX MATCH "^(.*)\t([0-9a-f]+)$" ignored "${entry}")
    string(APPEND lines "${CMAKE_MATCH_2} ${CMAKE_MATCH_1}\n")
  endforeach()
  file(WRITE ${record}.tmp "${lines}")
  file(RENAME ${record}.tmp ${record})
endif()
