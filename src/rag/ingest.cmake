# quenlo_rag: extraction, chunking, ingestion and the document catalogue
add_library(quenlo_rag STATIC
  ${CMAKE_CURRENT_LIST_DIR}/chunker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/docx_markup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/docx_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_parser.cpp
)
target_include_directories(quenlo_rag PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quenlo_rag
  PUBLIC quenlo_common quenlo_pdfutil
  PRIVATE PkgConfig::LIBZIP)
