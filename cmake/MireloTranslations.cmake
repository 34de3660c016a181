# Compiles a program's translation sources (common/translations/<program>_<lang>.ts) and
# embeds them under :/ts_mirelo/<lang>.qm in <target>. The resource is named
# <program>_translations; code that links <target> statically calls
# Q_INIT_RESOURCE(<program>_translations) so the linker keeps it.
function(mirelo_add_translations target program)
  set(ts_dir ${PROJECT_SOURCE_DIR}/common/translations)
  set(ts_files)
  foreach(lang IN LISTS ARGN)
    list(APPEND ts_files ${ts_dir}/${program}_${lang}.ts)
  endforeach()
  set_source_files_properties(${ts_files} PROPERTIES OUTPUT_LOCATION ${CMAKE_CURRENT_BINARY_DIR}/qm)
  qt5_add_translation(qm_files ${ts_files})

  set(qrc ${CMAKE_CURRENT_BINARY_DIR}/${program}_translations.qrc)
  set(body "<RCC>\n  <qresource prefix=\"/ts_mirelo\">\n")
  foreach(lang IN LISTS ARGN)
    string(APPEND body "    <file alias=\"${lang}.qm\">${CMAKE_CURRENT_BINARY_DIR}/qm/${program}_${lang}.qm</file>\n")
  endforeach()
  string(APPEND body "  </qresource>\n</RCC>\n")
  file(CONFIGURE OUTPUT ${qrc} CONTENT "${body}")
  qt5_add_resources(rcc_sources ${qrc})
  target_sources(${target} PRIVATE ${rcc_sources} ${qm_files})
endfunction()
