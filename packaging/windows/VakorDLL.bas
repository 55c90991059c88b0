' SPDX-License-Identifier: MIT
Attribute VB_Name = "VakorDLL"
' VakorDLL for Visual Basic 6 and VBA (Office 32-bit and 64-bit).
'
' Import this module (File > Import File...) and put VakorDLL.dll where Windows finds it:
' beside the program or the document's host (EXCEL.EXE ...), in a folder on PATH, or give
' its full path in the Lib clauses below. 32-bit Office and VB6 need the DLL from x86\bin,
' 64-bit Office the one from x64\bin.
'
' Arguments:
'   - port handles are Long (32 bits, also in 64-bit Office);
'   - texts passed in are String (VB converts them to ANSI for the call);
'   - text buffers the library writes are String too, filled beforehand to their size:
'         Dim v As String: v = String$(VAKOR_PARA_SIZE, vbNullChar)
'     then cut at the first NUL with VakorCString(v);
'   - byte buffers are Byte arrays, passed by their first element: Vakor_Receive(h, buf(0), n);
'   - the length of Vakor_PassThroughCmd is a Long variable (ByRef), read and written.
'
' Example:
'   Dim h As Long, rc As Long, n As Long, reply(0 To VAKOR_REPLY_SIZE - 1) As Byte
'   h = Vakor_OpenSerialPort("COM3", 9600, VAKOR_PARITY_NONE, VAKOR_STOP_BITS_ONE, 8)   ' 8N1
'   If h < 0 Then MsgBox "open failed: " & h: Exit Sub
'   n = 4
'   rc = Vakor_PassThroughCmd(h, n, "0102", reply(0)) ' on success n is the reply's length
'   Vakor_CloseSerialPort h
Option Explicit

' Result codes (the library's negative codes; positive values are Windows error numbers).
Public Const VAKOR_OK As Long = 0
Public Const VAKOR_E_REPLY_CHECK As Long = -1001
Public Const VAKOR_E_ARGUMENT As Long = -1002
Public Const VAKOR_E_INVALID_HANDLE As Long = -1020
Public Const VAKOR_E_TIMEOUT As Long = -1030
Public Const VAKOR_E_SEND As Long = -1031
Public Const VAKOR_E_NO_REPLY As Long = -1032
Public Const VAKOR_E_PORT_UNAVAILABLE As Long = -1033
Public Const VAKOR_E_PURGE_RX As Long = -1034
Public Const VAKOR_E_PURGE_TX As Long = -1035
Public Const VAKOR_E_INVALID_PARAMETER As Long = -1036
Public Const VAKOR_E_PARAMETER As Long = -1050
Public Const VAKOR_E_SETTINGS As Long = -1051
Public Const VAKOR_E_PORT_NAME As Long = -1053
Public Const VAKOR_E_REPLY_LENGTH As Long = -1055
Public Const VAKOR_E_TRANSFER As Long = -1100

' Buffer sizes.
Public Const VAKOR_VERSION_SIZE As Long = 15
Public Const VAKOR_PARA_SIZE As Long = 12
Public Const VAKOR_REPLY_SIZE As Long = 255
Public Const VAKOR_COMMAND_MAX As Long = 498

' Parity codes of Vakor_OpenSerialPort (Frame letters N O E M S).
Public Const VAKOR_PARITY_NONE As Long = 0
Public Const VAKOR_PARITY_ODD As Long = 1
Public Const VAKOR_PARITY_EVEN As Long = 2
Public Const VAKOR_PARITY_MARK As Long = 3
Public Const VAKOR_PARITY_SPACE As Long = 4
' Stop-bits codes of Vakor_OpenSerialPort (Frame 1, 1.5, 2; one and a half with 5 data bits only).
Public Const VAKOR_STOP_BITS_ONE As Long = 0
Public Const VAKOR_STOP_BITS_ONE_AND_HALF As Long = 1
Public Const VAKOR_STOP_BITS_TWO As Long = 2

#If VBA7 Then
' Office 2010 and later, 32-bit and 64-bit.
Public Declare PtrSafe Function Vakor_OpenSerialPort Lib "VakorDLL.dll" (ByVal portName As String, ByVal baudRate As Long, ByVal parity As Byte, ByVal stopBits As Byte, ByVal dataBits As Byte) As Long
Public Declare PtrSafe Function Vakor_CloseSerialPort Lib "VakorDLL.dll" (ByVal port As Long) As Long
Public Declare PtrSafe Function Vakor_GetSerialPortPara Lib "VakorDLL.dll" (ByVal port As Long, ByVal paraName As String, ByVal paraValue As String) As Long
Public Declare PtrSafe Function Vakor_SetSerialPortPara Lib "VakorDLL.dll" (ByVal port As Long, ByVal paraName As String, ByVal paraValue As String) As Long
Public Declare PtrSafe Function Vakor_Transmit Lib "VakorDLL.dll" (ByVal port As Long, ByRef data As Byte, ByVal count As Long) As Long
Public Declare PtrSafe Function Vakor_Receive Lib "VakorDLL.dll" (ByVal port As Long, ByRef buffer As Byte, ByVal capacity As Long) As Long
Public Declare PtrSafe Function Vakor_PassThroughCmd Lib "VakorDLL.dll" (ByVal port As Long, ByRef cmdLength As Long, ByVal command As String, ByRef reply As Byte) As Long
Public Declare PtrSafe Sub Vakor_GetDllVersion Lib "VakorDLL.dll" (ByVal buffer As String)
#Else
' VB6 and Office before 2010 (32-bit only).
Public Declare Function Vakor_OpenSerialPort Lib "VakorDLL.dll" (ByVal portName As String, ByVal baudRate As Long, ByVal parity As Byte, ByVal stopBits As Byte, ByVal dataBits As Byte) As Long
Public Declare Function Vakor_CloseSerialPort Lib "VakorDLL.dll" (ByVal port As Long) As Long
Public Declare Function Vakor_GetSerialPortPara Lib "VakorDLL.dll" (ByVal port As Long, ByVal paraName As String, ByVal paraValue As String) As Long
Public Declare Function Vakor_SetSerialPortPara Lib "VakorDLL.dll" (ByVal port As Long, ByVal paraName As String, ByVal paraValue As String) As Long
Public Declare Function Vakor_Transmit Lib "VakorDLL.dll" (ByVal port As Long, ByRef data As Byte, ByVal count As Long) As Long
Public Declare Function Vakor_Receive Lib "VakorDLL.dll" (ByVal port As Long, ByRef buffer As Byte, ByVal capacity As Long) As Long
Public Declare Function Vakor_PassThroughCmd Lib "VakorDLL.dll" (ByVal port As Long, ByRef cmdLength As Long, ByVal command As String, ByRef reply As Byte) As Long
Public Declare Sub Vakor_GetDllVersion Lib "VakorDLL.dll" (ByVal buffer As String)
#End If

' The text of a buffer the library wrote, up to its first NUL.
Public Function VakorCString(ByVal text As String) As String
    Dim n As Long
    n = InStr(1, text, vbNullChar)
    If n > 0 Then VakorCString = Left$(text, n - 1) Else VakorCString = text
End Function

' The library's version text, such as "VakorDll 1.0.0".
Public Function VakorVersion() As String
    Dim buffer As String
    buffer = String$(VAKOR_VERSION_SIZE, vbNullChar)
    Vakor_GetDllVersion buffer
    VakorVersion = VakorCString(buffer)
End Function
