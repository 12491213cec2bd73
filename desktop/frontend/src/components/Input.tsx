import { forwardRef, type InputHTMLAttributes, type TextareaHTMLAttributes } from "react";

/** Single-line text field; attributes, extra classes and the element handle pass through. */
export const Input = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(function Input(
  { className, ...rest },
  ref,
) {
  return <input ref={ref} className={["text-input", className].filter(Boolean).join(" ")} {...rest} />;
});

/** Multi-line text field, never resizable by the user. */
export const Textarea = forwardRef<HTMLTextAreaElement, TextareaHTMLAttributes<HTMLTextAreaElement>>(function Textarea(
  { className, ...rest },
  ref,
) {
  return <textarea ref={ref} className={["text-input", "text-area", className].filter(Boolean).join(" ")} {...rest} />;
});
