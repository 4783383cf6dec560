#pragma once

// A core header that reaches a window module through Qt's include root.
#include <QtWidgets/QWidget>
