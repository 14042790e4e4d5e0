# quenlo_rag: extraction, chunking, ingestion and the document catalogue
add_library(quenlo_rag STATIC
  ${CMAKE_CURRENT_LIST_DIR}/chunker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/document_listing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/document_pipeline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/document_pipeline_base64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/document_pipeline_batches.cpp
  ${CMAKE_CURRENT_LIST_DIR}/document_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/docx_markup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/docx_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/embedder_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/embedder_split.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/knowledge_bases.cpp
  ${CMAKE_CURRENT_LIST_DIR}/knowledge_bases_rerank.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reembed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stale_documents.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unfinished_documents.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upload_checks.cpp
)
target_include_directories(quenlo_rag PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quenlo_rag
  PUBLIC quenlo_common quenlo_rag_store quenlo_pdfutil quenlo_llm quenlo_config
  PRIVATE PkgConfig::LIBZIP PkgConfig::RE2)
