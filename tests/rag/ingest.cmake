# test_rag_ingest: extraction, chunking, ingestion, the catalogue and the upload operations
quenlo_add_test(test_rag_ingest
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/document_fixtures.cpp
    ${CMAKE_CURRENT_LIST_DIR}/parser_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/docx_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chunk_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/document_store_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ingest_pipeline_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ingest_embedder_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ingest_rerank_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ingest_search_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/reembed_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/upload_test.cpp
  LIBS quenlo_rag stand_in_fixture PkgConfig::LIBZIP PkgConfig::HTTPLIB)
target_compile_definitions(test_rag_ingest PRIVATE RAG_FIXTURES_DIR="${CMAKE_CURRENT_LIST_DIR}/fixtures")
