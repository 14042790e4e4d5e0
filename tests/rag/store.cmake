# test_rag_store: vector store, keyword index and hybrid search
quenlo_add_test(test_rag_store
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/bm25_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hybrid_search_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posting_lists_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vector_store_index_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vector_store_layout_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vector_store_replace_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vector_store_test.cpp
  LIBS quenlo_rag_store)
