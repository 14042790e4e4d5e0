// Filled in by the following commits.
#include "rag/vector_store.h"
