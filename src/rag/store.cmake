# quenlo_rag_store: vector store, keyword index and hybrid search
add_library(quenlo_rag_store STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bm25.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bm25_query.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bm25_tokenize.cpp
  ${CMAKE_CURRENT_LIST_DIR}/collection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hybrid_search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lmdb_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/posting_lists.cpp
  ${CMAKE_CURRENT_LIST_DIR}/term_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/top_k.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vector_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vector_store_add.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vector_store_delete.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vector_store_index.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vector_store_replace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vector_store_search.cpp
)
target_include_directories(quenlo_rag_store PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quenlo_rag_store
  PUBLIC quenlo_common
  PRIVATE PkgConfig::LMDB PkgConfig::UTF8PROC)
