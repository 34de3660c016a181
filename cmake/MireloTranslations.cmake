# Compiles a program's translation sources (common/translations/<program>_<lang>.ts) for
# its languages in common/languages.txt, and embeds them under :/ts_mirelo/<lang>.qm in
# <target>. A language without a translation source yet (English, or one just added to the
# list) is skipped: the program lists it and shows the source texts. The resource is named
# <program>_translations; code that links <target> statically calls
# Q_INIT_RESOURCE(<program>_translations) so the linker keeps it.
include(MireloLanguages)

function(mirelo_add_translations target program)
  set(ts_dir ${PROJECT_SOURCE_DIR}/common/translations)
  mirelo_languages(${program} languages)
  set(translated)
  set(ts_files)
  foreach(lang IN LISTS languages)
    set(ts ${ts_dir}/${program}_${lang}.ts)
    if(EXISTS ${ts})
      list(APPEND translated ${lang})
      list(APPEND ts_files ${ts})
    elseif(NOT lang STREQUAL "en_us")
      message(STATUS "${program}: no translation for ${lang} yet (scripts/lupdate makes ${program}_${lang}.ts)")
    endif()
  endforeach()
  set_source_files_properties(${ts_files} PROPERTIES OUTPUT_LOCATION ${CMAKE_CURRENT_BINARY_DIR}/qm)
  qt5_add_translation(qm_files ${ts_files})

  set(qrc ${CMAKE_CURRENT_BINARY_DIR}/${program}_translations.qrc)
  set(body "<RCC>\n  <qresource prefix=\"/ts_mirelo\">\n")
  foreach(lang IN LISTS translated)
    string(APPEND body "    <file alias=\"${lang}.qm\">${CMAKE_CURRENT_BINARY_DIR}/qm/${program}_${lang}.qm</file>\n")
  endforeach()
  string(APPEND body "  </qresource>\n</RCC>\n")
  file(CONFIGURE OUTPUT ${qrc} CONTENT "${body}")
  qt5_add_resources(rcc_sources ${qrc})
  target_sources(${target} PRIVATE ${rcc_sources} ${qm_files})
endfunction()
