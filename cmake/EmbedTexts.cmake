# Compiles text files into a library so that long fixed texts keep their exact bytes.
# For a subsystem NAME, the generated function tavrin::embedded::NAME_text(file_name)
# returns the bytes of text/<file_name>.
function(tavrin_embed_texts target name)
  set(out ${CMAKE_BINARY_DIR}/generated/${name}_texts.cpp)
  string(REPLACE ";" "|" files "${ARGN}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAME=${name} "-DFILES=${files}"
            -P ${PROJECT_SOURCE_DIR}/cmake/GenerateTexts.cmake
    DEPENDS ${ARGN} ${PROJECT_SOURCE_DIR}/cmake/GenerateTexts.cmake
    COMMENT "Embedding texts of ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
