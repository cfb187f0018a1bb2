# The message catalogue's upkeep, run with cmake -P:
#   -DMODE=update  writes zorvan-proxy.pot from the texts the code marks with
#                  LocalText("...") and merges it into every language's .po;
#   -DMODE=check   fails when a marked text is missing from a language's .po.
# -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch folder>; xgettext, msgmerge, msgcmp.
file(GLOB_RECURSE candidates RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/app/*.cpp ${SOURCE_DIR}/net/*.cpp ${SOURCE_DIR}/platform/*.cpp
  ${SOURCE_DIR}/proxy/*.cpp ${SOURCE_DIR}/window/*.cpp ${SOURCE_DIR}/foundation/*.cpp)
set(sources)
foreach(file ${candidates})
  file(STRINGS ${SOURCE_DIR}/${file} marked REGEX "LocalText\\(\"")
  if(marked)
    list(APPEND sources ${file})
  endif()
endforeach()
list(SORT sources)

file(MAKE_DIRECTORY ${WORK_DIR})
set(pot ${WORK_DIR}/zorvan-proxy.pot)
execute_process(
  COMMAND xgettext --from-code=UTF-8 --language=C++ --keyword=LocalText --add-comments=TRANSLATORS:
    --package-name=zorvan-proxy --msgid-bugs-address=- --sort-by-file --add-location=file -o ${pot} ${sources}
  WORKING_DIRECTORY ${SOURCE_DIR}
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "xgettext failed")
endif()

file(STRINGS ${SOURCE_DIR}/po/LINGUAS languages REGEX "^[a-zA-Z_@]+$")
if(MODE STREQUAL "update")
  file(COPY_FILE ${pot} ${SOURCE_DIR}/po/zorvan-proxy.pot)
  foreach(language ${languages})
    execute_process(COMMAND msgmerge --quiet --update --backup=none --no-fuzzy-matching --add-location=file --sort-by-file
      ${SOURCE_DIR}/po/${language}.po ${pot} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "msgmerge failed for ${language}")
    endif()
  endforeach()
elseif(MODE STREQUAL "check")
  foreach(language ${languages})
    execute_process(COMMAND msgcmp --use-untranslated ${SOURCE_DIR}/po/${language}.po ${pot} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "po/${language}.po lacks texts the code shows; run the update-po target")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "MODE must be update or check")
endif()
