# quenlo_rag_store: vector store, keyword index and hybrid search
add_library(quenlo_rag_store STATIC
  ${CMAKE_CURRENT_LIST_DIR}/vector_store.cpp
)
target_include_directories(quenlo_rag_store PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quenlo_rag_store
  PUBLIC quenlo_common
  PRIVATE PkgConfig::LMDB PkgConfig::UTF8PROC)
