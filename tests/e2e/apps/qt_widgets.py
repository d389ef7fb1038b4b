#!/usr/bin/python3
# A small Qt 5 window for the end-to-end tests: a spin box and a slider (Qt names their actions Increase
# and Decrease), a tab widget whose second page Qt keeps hidden until its tab is chosen, and widgets that
# are hidden outright, which Qt still lists in its accessibility tree, also among 80 buttons of one panel.
import sys

from PyQt5.QtCore import Qt
from PyQt5.QtWidgets import (QApplication, QGridLayout, QGroupBox, QLineEdit, QMainWindow, QPushButton,
                             QScrollArea, QSlider, QSpinBox, QTabWidget, QToolButton, QVBoxLayout, QWidget)

app = QApplication(sys.argv)
window = QMainWindow()
window.setWindowTitle("Qt widgets")
content = QWidget()
window.setCentralWidget(content)
layout = QVBoxLayout(content)

spin = QSpinBox()
spin.setAccessibleName("Copies")
spin.setRange(0, 100)
spin.setValue(5)
layout.addWidget(spin)

slider = QSlider(Qt.Horizontal)
slider.setAccessibleName("Volume")
slider.setRange(0, 100)
slider.setValue(10)
layout.addWidget(slider)

layout.addWidget(QPushButton("Apply"))

hiddenField = QLineEdit()
hiddenField.setAccessibleName("Hidden field")
layout.addWidget(hiddenField)
hiddenField.hide()

hiddenGroup = QGroupBox("Hidden group")
QVBoxLayout(hiddenGroup).addWidget(QPushButton("Inside the hidden group"))
layout.addWidget(hiddenGroup)
hiddenGroup.hide()

tabs = QTabWidget()
tabs.addTab(QPushButton("On the first page"), "First")
tabs.addTab(QPushButton("On the second page"), "Second")
layout.addWidget(tabs)

# A long child list: every ninth button hidden.
panel = QWidget()
grid = QGridLayout(panel)
for i in range(80):
    button = QToolButton()
    button.setText("Tool %d" % i)
    grid.addWidget(button, i // 8, i % 8)
    if i % 9 == 8:
        button.hide()
scroller = QScrollArea()
scroller.setWidget(panel)
scroller.setFixedHeight(100)
layout.addWidget(scroller)

window.resize(400, 360)
window.show()
sys.exit(app.exec_())
